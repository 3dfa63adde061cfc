// Names of the PI values the bench prints: the GUIDs it knows and the status codes.
#pragma once

#include <string>

#include "pi/PiTypes.h"

namespace sim {

std::string formatGuid(const EFI_GUID& guid);
// The known name, or the GUID in registry form.
std::string guidName(const EFI_GUID& guid);
bool operator==(const EFI_GUID& a, const EFI_GUID& b);
// "EFI_SUCCESS" and the other codes the module and the bench return, else the code in hex.
std::string statusName(EFI_STATUS status);

}  // namespace sim
