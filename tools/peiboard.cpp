// peiboard: boots a simulated board with the module's own code and reports what the
// firmware did.

#include <cstring>
#include <iostream>
#include <string>

#include "Machine.h"
#include "board/Board.h"
#include "flow/Flow.h"
#include "report/Report.h"

namespace {

const char* const kUsage =
    "usage: peiboard boot     boot the built-in default board and print the report\n"
    "       peiboard --help   show this text\n";

int boot() {
  sim::Board board = sim::defaultBoard();
  // A real engineer wants the whole report: undecoded accesses are counted and shown
  // instead of ending the run.
  board.strict = false;
  sim::Machine machine(board);
  sim::BootResult result = sim::runBoot(machine);
  sim::printReport(std::cout, machine, result);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  if (argc != 2 || std::strcmp(argv[1], "boot") != 0) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    return boot();
  } catch (const sim::BenchError& error) {
    std::cerr << "peiboard: the bench stopped: " << error.what() << '\n';
    return 1;
  }
}
