// The fault sweep: the points it finds in a boot, what each boot did, and which rows
// it counts as defects.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "board/Board.h"
#include "board/BoardFile.h"
#include "support/Command.h"
#include "sweep/Sweep.h"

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

// The point of this label; a "#" in it stands for the call number, which then takes
// the place of the "#" in `setting` too (the number of HOB-list lookups before a hook
// follows every PMIC access).
const sim::PointResult& row(const sim::SweepResult& result, const std::string& label, std::string* setting = nullptr) {
  size_t hash = label.find('#');
  for (const sim::PointResult& point : result.points) {
    const std::string& text = point.point.label;
    if (hash == std::string::npos ? text == label
                                  : text.starts_with(label.substr(0, hash)) && text.ends_with(label.substr(hash + 1))) {
      if (hash != std::string::npos && setting != nullptr) {
        std::string number = text.substr(hash, text.size() - label.size() + 1);
        setting->replace(setting->find('#'), 1, number);
      }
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
  // Each point states the one outcome and the hook status its fault must give, and
  // the boot gave them.
  struct Expected {
    const char* label;
    std::vector<std::string> outcomes;
    const char* hook;
    std::optional<EFI_STATUS> status;  // empty: the hook does not return
    const char* expectedStatus;
  };
  const Expected kRows[] = {
      // No pool for the hook table: the entry fails, the flow skips every hook.
      {"allocation 1 fails (AllocatePool 0x3c bytes in entry)",
       {"handoff"},
       "entry",
       0x80000009,
       "EFI_OUT_OF_RESOURCES"},
      // No "Setup" buffer: PreMemoryInit gives up at once.
      {"allocation 2 fails (AllocatePool 0x2bc bytes in PreMemoryInit)",
       {"handoff"},
       "PreMemoryInit",
       0x80000009,
       "EFI_OUT_OF_RESOURCES"},
      // A later "Setup" buffer of PreMemoryInit has a fallback.
      {"allocation 3 fails (AllocatePool 0x2bc bytes in PreMemoryInit)",
       {"handoff"},
       "PreMemoryInit",
       0,
       "EFI_SUCCESS, as without the fault"},
      // The SMBus callback without its "Setup" buffer.
      {"allocation 11 fails (AllocatePool 0x2bc bytes in notify EFI_PEI_SMBUS_PPI)",
       {"handoff"},
       "notify EFI_PEI_SMBUS_PPI",
       0x80000009,
       "EFI_OUT_OF_RESOURCES"},
      // The image copy's pages: the check runs over the flash in place.
      {"allocation 13 fails (AllocatePages 0x22f pages of type 4 in PostMemoryInit)",
       {"handoff"},
       "PostMemoryInit",
       0,
       "EFI_SUCCESS, as without the fault"},
      // The digest check cannot run without its buffers: the board resets inside
      // PostMemoryInit, and a handoff would be a defect.
      {"allocation 14 fails (AllocatePool 0x20 bytes in PostMemoryInit)",
       {"reset"},
       "PostMemoryInit",
       std::nullopt,
       "does not return"},
      {"allocation 15 fails (AllocatePool 0x70 bytes in PostMemoryInit)",
       {"reset"},
       "PostMemoryInit",
       std::nullopt,
       "does not return"},
  };
  for (const Expected& expected : kRows) {
    SCOPED_TRACE(expected.label);
    const auto& point = row(result, expected.label);
    EXPECT_EQ(point.definedOutcomes, expected.outcomes);
    EXPECT_EQ(point.outcome, expected.outcomes[0]);
    EXPECT_EQ(point.point.hook, expected.hook);
    EXPECT_EQ(point.hook, expected.hook);
    EXPECT_EQ(point.hookStatus, expected.status);
    EXPECT_EQ(point.expectedStatus, expected.expectedStatus);
  }
  EXPECT_EQ(row(result, kRows[4].label).point.settings, std::vector<std::string>{"faults.fail_allocation=13"});
}

// Every call of every service the module makes fails once (of calls with the same
// arguments in one hook, the first three), and the hook that made it returns what the
// module defines.
TEST(Sweep, EveryServiceCallOfTheDefaultBoardFailsOnceWithTheStatusItsHookDefines) {
  sim::SweepResult result = sweepOf(looseDefaultBoard(), {sim::InjectionKind::Service});
  EXPECT_EQ(result.defects(), 0u);
  std::map<std::string, size_t> services;
  for (const sim::PointResult& point : result.points) {
    services[point.point.label.substr(0, point.point.label.find(' '))]++;
  }
  // Allocations are the allocation kind's; every other service the module calls is here.
  EXPECT_EQ(services, (std::map<std::string, size_t>{{"CreateHob", 14},
                                                     {"GetBootMode", 3},
                                                     {"GetHobList", 18},
                                                     {"GetVariable", 8},
                                                     {"InstallPpi", 4},
                                                     {"LocatePpi", 14},
                                                     {"NotifyPpi", 2},
                                                     {"PcdSetBoolean", 1},
                                                     {"ReInstallPpi", 1},
                                                     {"SmbusExecute", 4},
                                                     {"Stall", 5}}));
  struct Expected {
    const char* label;
    const char* setting;
    EFI_STATUS status;
  };
  for (const Expected& expected : {
           // Without the earlier descriptor the re-install is refused.
           Expected{"LocatePpi call 1 fails (BOARD_HOOK_PPI, 1st in entry)", "faults.fail_service=[\"LocatePpi@1\"]",
                    0x80000002},
           // The entry returns what ReInstallPpi returned.
           Expected{"ReInstallPpi call 1 fails (BOARD_HOOK_PPI, 1st in entry)",
                    "faults.fail_service=[\"ReInstallPpi@1\"]", 0x8000000E},
           // The first HOB-list lookup of these hooks looks for the platform record.
           Expected{"GetHobList call # fails (1st in EarlyPlatformInit)", "faults.fail_service=[\"GetHobList@#\"]",
                    0x8000000E},
           Expected{"GetHobList call # fails (1st in BuildPlatformHobs)", "faults.fail_service=[\"GetHobList@#\"]",
                    0x80000003},
           // OnEndOfPei returns the status of GetBootMode.
           Expected{"GetBootMode call 3 fails (0x0, 1st in notify EFI_PEI_END_OF_PEI_PHASE_PPI)",
                    "faults.fail_service=[\"GetBootMode@3\"]", 0x80000007},
           // A failed boot-mode read in EarlyPlatformInit counts as a normal boot.
           Expected{"GetBootMode call 1 fails (0x0, 1st in EarlyPlatformInit)",
                    "faults.fail_service=[\"GetBootMode@1\"]", 0},
           // The notifications' statuses are not examined.
           Expected{"NotifyPpi call 2 fails (EFI_PEI_END_OF_PEI_PHASE_PPI, 2nd in EarlyPlatformInit)",
                    "faults.fail_service=[\"NotifyPpi@2\"]", 0},
       }) {
    SCOPED_TRACE(expected.label);
    std::string setting = expected.setting;
    const auto& point = row(result, expected.label, &setting);
    EXPECT_EQ(point.point.settings, std::vector<std::string>{setting});
    EXPECT_EQ(point.outcome, "handoff");
    EXPECT_EQ(point.hookStatus, expected.status);
    EXPECT_TRUE(point.defined) << point.reason;
  }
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
  sim::SweepResult result =
      sweepOf(looseDefaultBoard(), {sim::InjectionKind::Device, sim::InjectionKind::Ppi, sim::InjectionKind::Variable});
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

using bench_test::CommandRun;
using bench_test::runCommand;

TEST(SweepCommand, JsonTablesAndExitStatus) {
  CommandRun sweep = runCommand("sweep --kind ppi --kind variable --json");
  ASSERT_EQ(sweep.status, 0);
  nlohmann::json boards = nlohmann::json::parse(sweep.output);
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0]["board"], "default");
  EXPECT_EQ(boards[0]["summary"]["ppi"]["points"], 4);
  EXPECT_EQ(boards[0]["defects"], 0);
  EXPECT_EQ(boards[0]["points"][0]["settings"][0], "ppis.variables=false");

  // A point that hangs is a defect, and the command says so: a charger that is
  // plugged in while the battery never charges keeps the battery gate waiting.
  CommandRun hung =
      runCommand("sweep --kind variable " + std::string(PEIBOARD_BOARDS_DIR) +
                 "/low-battery-charging.toml --set battery.charge_mv_per_s=0 --set limits.virtual_seconds=1");
  EXPECT_EQ(hung.status, 3);
  EXPECT_NE(hung.output.find("DEFECT"), std::string::npos);

  EXPECT_EQ(runCommand("sweep --kind everything").status, 2);
  // At least one boot at a time.
  EXPECT_EQ(runCommand("sweep -j 0").status, 2);
}

// The table's columns stay aligned whatever the length of a row's text: every cell of a
// column begins where its heading does (the allocation points name the call and the
// step, as long as they come).
TEST(SweepCommand, TableColumnsStayAligned) {
  CommandRun sweep = runCommand("sweep --kind allocation");
  ASSERT_EQ(sweep.status, 0);
  std::istringstream lines(sweep.output);
  std::string line, heading;
  while (std::getline(lines, line) && heading.empty()) {
    heading = line.find("  kind  ") != std::string::npos ? line : "";
  }
  ASSERT_FALSE(heading.empty()) << sweep.output;
  std::vector<size_t> starts;
  for (const char* column : {"kind", "point", "outcome", "hook", "status", "verdict"}) {
    starts.push_back(heading.find(std::string("  ") + column) + 2);
  }
  size_t rows = 0, longest = 0;
  for (; !line.empty(); std::getline(lines, line), rows++) {
    for (size_t start : starts) {
      // Two spaces before each cell, its text from there.
      ASSERT_GT(line.size(), start) << line;
      EXPECT_EQ(line.substr(start - 2, 2), "  ") << line;
      EXPECT_NE(line[start], ' ') << line;
    }
    longest = std::max(longest, line.find("  ", starts[1]) - starts[1]);
  }
  EXPECT_GT(rows, 10u);
  // A point longer than the 64 characters the table once had room for.
  EXPECT_GT(longest, 64u);
}

}  // namespace
