// The entry points of the fuzz targets, shared by the libFuzzer programs (fuzz/*.cpp
// in the fuzz build) and by the regression tests that replay kept inputs
// (tests/fuzz/). Each returns when its input ends in a defined way and throws Finding
// when the input shows a defect; a crash or a sanitizer report is a finding as well.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

namespace sim {
class Machine;
}

namespace fuzz_targets {

class Finding : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The board description reader: the input is the text of a description. It gives a
// board or a BoardError.
void boardFile(std::span<const uint8_t> input);

// A whole boot of a board, the input choosing board fields, HOBs placed before the
// module runs and what the devices answer (fuzz/README.md has the layout). It ends in
// one of the boot's outcomes, or with a BenchError of the bench's own limits.
void deviceResponses(std::span<const uint8_t> input);

// The module's HOB list walkers over the input as the HOBs behind the handoff HOB, in
// the HOB list of the machine; no walk reads outside the list or returns a HOB that
// does not lie whole inside it.
void hobWalkers(sim::Machine& machine, std::span<const uint8_t> input);

}  // namespace fuzz_targets
