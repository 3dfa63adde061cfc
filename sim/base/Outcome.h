// How a boot on the bench ends, and the two ways the bench leaves module code early.
#pragma once

#include <stdexcept>
#include <string>

namespace sim {

enum class Outcome {
  Handoff,   // the flow reached End of PEI
  PowerOff,  // a sleep state was entered through PM1_CNT
  Reset,     // the reset control port started a reset
  Halt,      // the module parked the processor (HaltForever)
  Hang,      // the virtual-time bound ran out
};

const char* outcomeName(Outcome outcome);

// Thrown from the primitive at which the boot ends, as the hardware would stop there.
// The module never catches it; the flow does.
struct BootStop {
  Outcome outcome;
  std::string detail;
};

// The bench cannot go on: an access nobody decodes (strict mode), memory outside the
// simulated address space, a service the bench does not provide, a malformed board.
class BenchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A board key whose value the machine cannot take (a register the model does not
// have): the command names where the key was set.
class UnfitSetting : public BenchError {
 public:
  UnfitSetting(std::string key, const std::string& problem) : BenchError(problem), key(std::move(key)) {}
  std::string key;
};

}  // namespace sim
