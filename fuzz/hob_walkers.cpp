// libFuzzer program: the module's HOB walkers, on one machine for the whole run.
#include <limits>

#include "FuzzTargets.h"
#include "machine/Machine.h"

namespace {

sim::Board walkerBoard() {
  sim::Board board = sim::defaultBoard();
  // The walks spend virtual time run after run; they never hang.
  board.virtualTimeLimitNs = std::numeric_limits<uint64_t>::max();
  return board;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sim::Machine machine(walkerBoard());
  fuzz_targets::hobWalkers(machine, {data, size});
  return 0;
}
