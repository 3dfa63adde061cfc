// A call of the module's own code on the emulated processor, as its profile follows it,
// placed on virtual time for the timeline's track of the guest's calls.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct GuestCall {
  std::string function;
  uint32_t depth;  // 0 for a call the bench made into the module
  uint64_t startNs;
  uint64_t endNs;
  // Calls of one function that follow each other from the same caller are one slice:
  // how many, and the instructions they executed, their callees' included.
  uint64_t calls;
  uint64_t instructions;
  // The calls made inside it beyond the slices it shows of each function
  // (CallStacks::kSlicesPerCallee), whose own calls are not shown either.
  uint64_t callsNotShown;
};

}  // namespace sim
