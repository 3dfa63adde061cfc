// Names of the GUIDs the bench knows, for the trace and the report.
#pragma once

#include <string>

#include "pi/PiTypes.h"

namespace sim {

std::string formatGuid(const EFI_GUID& guid);
// The known name, or the GUID in registry form.
std::string guidName(const EFI_GUID& guid);
bool operator==(const EFI_GUID& a, const EFI_GUID& b);

}  // namespace sim
