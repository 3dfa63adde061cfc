// Why a boot ended before End of PEI: the decision that powered the board off, reset
// it, halted it or kept it waiting, and the inputs the decision was taken on. Each is
// read from what the hardware saw (the accesses the module made before the decision,
// the flash it checked), never from the module's own state, so that the host build and
// the shipped image give the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/Flow.h"

namespace sim {

class Machine;

// One input of the decision: what it is, and what the hardware gave for it.
struct DecisionInput {
  std::string name;   // "battery voltage"
  std::string value;  // "3199 mV (PMIC5 0x78 = 0xb5, 0x79 = 0xd0), below 3300 mV"
};

struct StopReason {
  std::string decision;  // a short stable name: "low-battery-no-charger"
  std::string summary;   // what was decided: "battery below 3300 mV and no charging source"
  std::string step;      // the step or callback it was taken in; empty when outside them
  std::vector<DecisionInput> inputs;
  // "battery below 3300 mV and no charging source, in EarlyPlatformInit: battery
  // voltage 3199 mV (...); charging source none (...)"
  std::string text() const;
  // {"decision", "summary", "step", "inputs": [{"name", "value"}], "text"}
  nlohmann::json json() const;
};

// Empty for a boot that reached End of PEI.
std::optional<StopReason> explainStop(Machine& machine, const BootResult& result);

}  // namespace sim
