// The calls of the module's published operations a board lists (calls.after_handoff),
// made as another module makes them: the reset PPI located in the PPI database, the
// PMIC_OPS table read from PMIC_OPS_HOB, each operation called through the pointer the
// module left there, in the host build as in the image.
#pragma once

#include <optional>
#include <string>

#include "board/ModuleCall.h"
#include "pi/PiTypes.h"

namespace sim {

class Machine;

// Makes the call. Its status, if the operation returns one, else EFI_SUCCESS once it
// has returned; `note` says what it returned and wrote to its outputs, as the trace
// notes it too. No status when the interface or the slot is not there (`note` says
// which); a reset propagates as the BootStop that ends the boot.
std::optional<EFI_STATUS> callModule(Machine& machine, const ModuleCall& call, std::string& note);

}  // namespace sim
