// The fault sweep: the points it finds in a boot, what each boot did, and which rows
// it counts as defects.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

#include "board/Board.h"
#include "board/BoardFile.h"
#include "sweep/Sweep.h"
#include "support/Command.h"

namespace {

sim::Board looseDefaultBoard() {
  sim::Board board = sim::defaultBoard();
  board.strict = false;
  return board;
}

sim::SweepResult sweepOf(const sim::Board& board, std::vector<sim::InjectionKind> kinds) {
  sim::SweepOptions options;
  options.kinds = std::move(kinds);
  options.jobs = 4;
  return sim::sweep(board, options);
}

const sim::PointResult& row(const sim::SweepResult& result, const std::string& label) {
  for (const sim::PointResult& point : result.points) {
    if (point.point.label == label) {
      return point;
    }
  }
  throw std::runtime_error("no point " + label);
}

TEST(Sweep, EveryAllocationOfTheDefaultBoardFailsOnceAndEachEndsAsDefined) {
  sim::SweepResult result = sweepOf(looseDefaultBoard(), {sim::InjectionKind::Allocation});
  ASSERT_EQ(result.points.size(), result.baseline.allocations.size());
  ASSERT_EQ(result.baseline.allocations.size(), 16u);
  EXPECT_EQ(result.defects(), 0u);
  // The digest check cannot run without its buffers: the board resets.
  const auto& digest = row(result, "allocation 14 fails (AllocatePool 0x20 bytes in PostMemoryInit)");
  EXPECT_EQ(digest.outcome, "reset");
  EXPECT_EQ(digest.hook, "PostMemoryInit");
  const auto& context = row(result, "allocation 15 fails (AllocatePool 0x70 bytes in PostMemoryInit)");
  EXPECT_EQ(context.outcome, "reset");
  // The image copy's pages: the check runs over the flash in place.
  const auto& pages = row(result, "allocation 13 fails (AllocatePages 0x22f pages of type 4 in PostMemoryInit)");
  EXPECT_EQ(pages.outcome, "handoff");
  EXPECT_EQ(pages.point.settings, std::vector<std::string>{"faults.fail_allocation=13"});
}

TEST(Sweep, I2cDevicesFailFromTheirFirstByteAndFromEachLaterOne) {
  sim::SweepResult result = sweepOf(looseDefaultBoard(), {sim::InjectionKind::I2c});
  uint32_t bytes = 0;
  for (const auto& [device, count] : result.baseline.i2cDevices) {
    bytes += count;
  }
  ASSERT_EQ(result.baseline.i2cDevices.size(), 2u);
  EXPECT_EQ(result.points.size(), bytes);
  EXPECT_EQ(result.defects(), 0u);
  const auto& pmic = row(result, "I2C 4:0x34 never acknowledges");
  EXPECT_EQ(pmic.outcome, "handoff");
  EXPECT_EQ(pmic.hook, "PreMemoryInit");
}

TEST(Sweep, DeviceServiceAndVariablePointsOfTheDefaultBoard) {
  sim::SweepResult result = sweepOf(looseDefaultBoard(), {sim::InjectionKind::Device, sim::InjectionKind::Ppi,
                                                          sim::InjectionKind::Variable});
  EXPECT_EQ(result.defects(), 0u);
  struct Expected {
    const char* label;
    const char* hook;
  };
  for (const Expected& expected : {
           Expected{"the engine never answers the size request", "GetUmaSize"},
           Expected{"the engine never answers the init-done message", "SendUmaInitDone"},
           Expected{"the bus-4 semaphore is never granted", "PreMemoryInit"},
           Expected{"configuration space of 0:26.0 reads all ones", "GetUmaSize"},
           Expected{"the SMBus service is missing", "EarlyPlatformInit"},
           Expected{"\"MemoryTypeInformation\" of 121 bytes, one more than the buffer", "BuildPlatformHobs"},
       }) {
    SCOPED_TRACE(expected.label);
    const auto& point = row(result, expected.label);
    EXPECT_EQ(point.outcome, "handoff");
    EXPECT_EQ(point.hook, expected.hook);
  }
}

// The rows a sweep must count as defects: a bench error (here an access nothing
// decodes, on a strict board) and a hang.
TEST(Sweep, BenchErrorsAndHangsAreDefects) {
  sim::Board strict = sim::defaultBoard();
  strict.strict = true;
  sim::SweepResult result = sweepOf(strict, {sim::InjectionKind::Device});
  const auto& absent = row(result, "configuration space of 0:31.0 reads all ones");
  EXPECT_EQ(absent.outcome, "bench error");
  EXPECT_FALSE(absent.defined);
  EXPECT_NE(absent.detail.find("decoded by nothing"), std::string::npos);

  sim::Board impatient = looseDefaultBoard();
  impatient.virtualTimeLimitNs = 100'000'000;  // the boot needs about 210 ms
  sim::SweepResult hung = sweepOf(impatient, {sim::InjectionKind::Ppi});
  ASSERT_FALSE(hung.points.empty());
  EXPECT_EQ(hung.defects(), hung.points.size());
  EXPECT_EQ(hung.points[0].outcome, "hang");
  EXPECT_EQ(hung.points[0].reason, "the boot hung: a wait without a bound");
}

// A boot that takes longer than the bench gives a host-side hang's row.
TEST(Sweep, APointThatOutlastsTheHostTimeoutIsKilled) {
  sim::Board board = looseDefaultBoard();
  board.virtualTimeLimitNs = 3600 * 1'000'000'000ull;
  sim::SweepOptions options;
  options.kinds = {sim::InjectionKind::Device};
  options.jobs = 4;
  options.hostTimeoutSeconds = 0;
  sim::SweepResult result = sim::sweep(board, options);
  ASSERT_FALSE(result.points.empty());
  EXPECT_EQ(result.points[0].outcome, "host timeout");
  EXPECT_FALSE(result.points[0].defined);
}

TEST(SweepCommand, JsonTablesAndExitStatus) {
  bench_test::Command sweep = bench_test::runTool("sweep --kind ppi --kind variable --json");
  ASSERT_EQ(sweep.status, 0);
  nlohmann::json boards = nlohmann::json::parse(sweep.output);
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0]["board"], "default");
  EXPECT_EQ(boards[0]["summary"]["ppi"]["points"], 4);
  EXPECT_EQ(boards[0]["defects"], 0);
  EXPECT_EQ(boards[0]["points"][0]["settings"][0], "ppis.variables=false");

  // A point that hangs is a defect, and the command says so: a charger that is
  // plugged in while the battery never charges keeps the battery gate waiting.
  bench_test::Command hung = bench_test::runTool("sweep --kind variable " + std::string(PEIBOARD_BOARDS_DIR) +
                     "/low-battery-charging.toml --set battery.charge_mv_per_s=0 --set limits.virtual_seconds=1");
  EXPECT_EQ(hung.status, 3);
  EXPECT_NE(hung.output.find("DEFECT"), std::string::npos);

  EXPECT_EQ(bench_test::runTool("sweep --kind everything").status, 2);
}

}  // namespace
