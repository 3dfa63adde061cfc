// The differential: each board booted once with the host build and once with the
// shipped image on the emulated processor, and everything the two boots left compared:
// the outcome, each step's status and virtual times, the whole trace access by access,
// the HOB list's bytes, every PPI's interface bytes, the notifications and their
// callbacks, the PCD values and the extended CMOS. Pointers into the module differ
// between the builds: both boots read a value that lies in either build's module as
// symbol + offset, through one table of the image's link map and the host build's ELF
// symbols. The two boots' records (comparison/BootRecord.h) are compared and their
// difference printed as `peiboard diff` prints one. On demand, the code of the image
// each emulated run executed comes back with its comparison.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/Board.h"
#include "differential/Coverage.h"
#include "emu/EmulatedModule.h"
#include "flow/Flow.h"

namespace sim {

struct BoardComparison {
  std::string board;
  bool identical = false;
  // The boots' difference as `peiboard diff` prints it (A the host build, B the
  // image), or what stopped the comparison; each line indented by four spaces.
  std::string difference;
  std::map<std::string, uint32_t> stackDepths;  // of the emulated run
  uint64_t hostNs = 0;                          // host time of each boot
  uint64_t imageNs = 0;
  std::optional<BootCoverage> coverage;  // of the emulated run, when counted
};

// Both boots of one board, in this process; with `countCoverage`, the code the
// emulated run executed is counted (a block hook, which slows it).
BoardComparison compareBoard(const Board& board, const ModuleImage& image, bool countCoverage = false);

// The host time one board's comparison (both boots) may take before its process is
// ended and the board reported as not compared, so that a guest or a bench that never
// finishes cannot hold up the run. A library board or fault point takes a second or
// two; the slowest, a dead controller polled through every wait, took 62 s on a
// machine loaded three times over: the limit leaves that five times over.
constexpr std::chrono::seconds kComparisonTimeLimit{300};

// Called as each board's comparison ends, with the boards compared and those that
// differ so far.
using DifferentialProgress = std::function<void(size_t done, size_t differing)>;

// Every board, each in a process of its own, `jobs` at a time; in the order given.
std::vector<BoardComparison> runDifferential(const std::vector<Board>& boards, const ModuleImage& image, unsigned jobs,
                                             bool countCoverage = false,
                                             std::chrono::milliseconds timeLimit = kComparisonTimeLimit,
                                             const DifferentialProgress& progress = {});

}  // namespace sim
