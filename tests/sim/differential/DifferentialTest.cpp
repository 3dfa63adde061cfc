// The differential's run over many boards: each board's comparison in a process of its
// own, under a time limit.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "board/Board.h"
#include "differential/Differential.h"
#include "emu/ModuleImage.h"
#include "emu/Symbols.h"

namespace {

using namespace std::chrono_literals;

const std::string kImage = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi";

// A comparison still running at its time limit is ended and reported as a board not
// compared, by name and in its place, and the run does not wait for it: the default
// board's emulated boot alone (the SHA-256 of the whole flash image, emulated) takes
// far longer than the 20 ms allowed here, as a guest that never returns would.
TEST(Differential, AComparisonPastItsTimeLimitIsEndedAndReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the differential runs in the sim build: under the sanitizers, reading the bench's own "
                  "symbols alone takes most of a minute";
#endif
  if (!std::filesystem::exists(kImage)) {
    GTEST_SKIP() << kImage << " is missing: the peim build has not run";
  }
  sim::ModuleImage image = sim::readModuleImage(kImage);
  sim::Board second = sim::defaultBoard();
  second.name = "second";
  sim::hostSymbols();  // read before the clock starts, as the run reads them before its processes
  auto start = std::chrono::steady_clock::now();
  std::vector<sim::BoardComparison> results =
      sim::runDifferential({sim::defaultBoard(), second}, image, 2, false, 20ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].board, "default");
  EXPECT_EQ(results[1].board, "second");
  for (const sim::BoardComparison& result : results) {
    EXPECT_FALSE(result.identical) << result.board;
    EXPECT_EQ(result.difference,
              "    the comparison took more than 0.02 s of host time: its process was ended, the boots are not "
              "compared\n")
        << result.board;
  }
}

}  // namespace
