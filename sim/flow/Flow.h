// The memory and platform initialization flow that calls the module: the entry, then
// the board hooks in the order of a cold boot, then End of PEI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Outcome.h"
#include "pi/PiTypes.h"

namespace sim {

class Machine;

struct StepRecord {
  std::string name;
  std::optional<EFI_STATUS> status;  // empty when the step did not return
  uint64_t startNs;
  uint64_t endNs;
  std::string note;
};

struct BootResult {
  Outcome outcome;
  std::string detail;
  std::vector<StepRecord> steps;
  // The host time that building the machine and booting it took, when the caller
  // measured it (the command does; the report shows it only then).
  std::optional<uint64_t> hostNs = std::nullopt;
};

// Runs the whole boot on the machine. Errors of the bench itself (BenchError)
// propagate to the caller.
BootResult runBoot(Machine& machine);

}  // namespace sim
