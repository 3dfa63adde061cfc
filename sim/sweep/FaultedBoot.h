// One point's boot: the board booted with the point's fault, and where the fault was
// met (the hook, and what that hook returned). It runs in a child process of the sweep,
// which hands it back as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "board/Board.h"
#include "pi/PiTypes.h"
#include "sweep/Sweep.h"

namespace sim {

struct FaultedBoot {
  std::string outcome;  // a boot outcome, or "bench error", "crash", "host timeout"
  std::string detail;
  std::string hook;                      // the hook that met the fault; "(no change)" when nothing changed
  std::optional<EFI_STATUS> hookStatus;  // what that hook returned; empty when it did not
};

FaultedBoot bootPoint(const Board& board, const InjectionPoint& point, const Baseline& baseline);

nlohmann::json toJson(const FaultedBoot& boot);
FaultedBoot faultedBootFromJson(const nlohmann::json& json);

}  // namespace sim
