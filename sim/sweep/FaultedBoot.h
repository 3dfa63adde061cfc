// One point's boot: the board booted with the point's fault, where the fault was met
// (the hook, and what that hook returned), and the rule's promises the boot broke. It
// runs in a child process of the sweep, which holds the boot's trace and hands back
// only these, as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "board/Board.h"
#include "flow/Flow.h"
#include "pi/PiTypes.h"
#include "sweep/Sweep.h"

namespace sim {

class Machine;

struct FaultedBoot {
  std::string outcome;  // a boot outcome, or "bench error", "crash", "host timeout"
  std::string detail;
  std::string hook;                      // the hook that met the fault; "(no change)" when nothing changed
  std::optional<EFI_STATUS> hookStatus;  // what that hook returned; empty when it did not
  std::vector<BrokenPromise> broken;     // the rule's promises the boot broke, each with its first access
};

FaultedBoot bootPoint(const Board& board, const InjectionPoint& point, const Baseline& baseline);

// A point's finished boot judged from a trace of it (the machine's own, in the sweep):
// where the fault was met, what that hook returned, the promises the trace breaks.
FaultedBoot judgeBoot(Machine& machine, const BootResult& boot, const std::vector<TraceEntry>& trace,
                      const InjectionPoint& point, const Baseline& baseline);

nlohmann::json toJson(const FaultedBoot& boot);
FaultedBoot faultedBootFromJson(const nlohmann::json& json);

}  // namespace sim
