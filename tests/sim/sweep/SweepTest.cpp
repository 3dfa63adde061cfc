// The fault sweep: the points it finds in a boot, what each boot did, and which rows
// it counts as defects.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "board/Board.h"
#include "board/BoardFile.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "support/Command.h"
#include "sweep/FaultedBoot.h"
#include "sweep/Sweep.h"
#include "sweep/SweepReport.h"
#include "sweep/Verdict.h"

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

  // The boot needs about 210 ms, and 1.7 s with the RTC stuck.
  sim::Board impatient = looseDefaultBoard();
  impatient.virtualTimeLimitNs = 1'000'000'000;
  sim::SweepResult hung = sweepOf(impatient, {sim::InjectionKind::Device});
  const auto& stuck = row(hung, "the RTC is stuck in an update");
  EXPECT_EQ(stuck.outcome, "hang");
  EXPECT_FALSE(stuck.defined);
  EXPECT_TRUE(stuck.reason.starts_with("the boot hung: a wait without a bound")) << stuck.reason;
}

// A baseline that hung or stopped the bench measures nothing: the sweep refuses it
// before any point boots. One that ends in a power-off or a reset is a baseline.
TEST(Sweep, ABaselineThatHangsOrStopsTheBenchIsRefused) {
  struct Case {
    const char* board;  // a library board, empty for the default one
    std::vector<std::string> settings;
    const char* refused;  // what the refusal says; nullptr: the sweep runs
  };
  const Case kCases[] = {
      // The battery charges too slowly to pass the gate within a second.
      {"low-battery-charging",
       {"battery.charge_mv_per_s=1", "limits.virtual_seconds=1"},
       "without a fault it ends in hang"},
      {"", {"faults.pci_all_ones=[\"0:31.0\"]"}, "without a fault the bench stops ("},
      {"low-battery-no-charger", {}, nullptr},
      {"corrupted-image", {}, nullptr},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.board);
    sim::Board board = *test.board == '\0'
                           ? sim::defaultBoard()
                           : sim::loadBoardFile(std::string(PEIBOARD_BOARDS_DIR) + "/" + test.board + ".toml");
    // An access nothing decodes stops the bench on a strict board.
    board.strict = *test.board == '\0';
    for (const std::string& setting : test.settings) {
      sim::applyBoardSetting(board, setting);
    }
    if (test.refused == nullptr) {
      sim::SweepResult result = sweepOf(board, {sim::InjectionKind::Ppi});
      EXPECT_EQ(result.points.size(), 4u);
      EXPECT_EQ(result.defects(), 0u);
      continue;
    }
    try {
      sweepOf(board, {sim::InjectionKind::Ppi});
      ADD_FAILURE() << "the baseline was not refused";
    } catch (const sim::BaselineRefused& refusal) {
      EXPECT_NE(std::string(refusal.what()).find(test.refused), std::string::npos) << refusal.what();
    }
  }
}

// Each planting of a fault into the module, shown by the boot the planted module
// would give, is a defect, with the check that caught it. The module stays as it is:
// the planted boot is the real point's, with what the plant changes.
TEST(SweepVerdict, PlantedFaultsAreDefects) {
  // A write of the device's block at 0x69 (SMBus operation 9, write block).
  auto smbusWrite = [](uint64_t timeNs) {
    return sim::TraceEntry{timeNs,
                           sim::Space::Service,
                           false,
                           0,
                           0,
                           0,
                           "SmbusExecute",
                           sim::kNoPciAddress,
                           0,
                           "address 0x69, command 0x00, operation 9, length 32"};
  };
  // A memory-mapped register read.
  auto registerRead = [](uint64_t timeNs) {
    return sim::TraceEntry{timeNs, sim::Space::Mmio, false, 4, 0xFED01000, 0, nullptr, sim::kNoPciAddress, 0, {}};
  };
  auto hobCreated = [](uint64_t timeNs) {
    return sim::TraceEntry{timeNs, sim::Space::Service,   false, 0, 0, 0, "CreateHob", sim::kNoPciAddress,
                           0,      "type 0x4, 0x20 bytes"};
  };
  auto ppiInstalled = [](uint64_t timeNs) {
    return sim::TraceEntry{timeNs, sim::Space::Service, false, 0, 0, 0, "InstallPpi", sim::kNoPciAddress,
                           0,      "BOARD_HOOK_PPI"};
  };
  using Access = std::function<sim::TraceEntry(uint64_t)>;
  struct Case {
    const char* board;
    const char* point;
    // The planted boot: its outcome and hook status in place of the real ones, or an
    // access added to the real trace just after the fault.
    std::optional<std::string> outcome;
    std::optional<std::optional<EFI_STATUS>> status;
    Access added;
    const char* reason;  // the start of the defect's reason
  };
  const Case kCases[] = {
      // The digest check skipped when the image copy's pages cannot be allocated: the
      // corrupted image hands off from PostMemoryInit.
      {"corrupted-image", "allocation 13 fails (AllocatePages 0x22f pages of type 4 in PostMemoryInit)", "handoff",
       std::optional<EFI_STATUS>(0), nullptr,
       "ended in handoff, defined on this board: reset; PostMemoryInit returned EFI_SUCCESS, without the fault it did "
       "not return"},
      // The same hook returning where the board's own boot resets inside it, though the
      // boot resets later on.
      {"corrupted-image", "allocation 13 fails (AllocatePages 0x22f pages of type 4 in PostMemoryInit)", "reset",
       std::optional<EFI_STATUS>(0), nullptr,
       "PostMemoryInit returned EFI_SUCCESS, without the fault it did not return"},
      // A hook that ends the boot inside it where the board's own boot went on.
      {"corrupted-image", "allocation 3 fails (AllocatePool 0x2bc bytes in PreMemoryInit)", "reset",
       std::optional<EFI_STATUS>(), nullptr, "PreMemoryInit did not return, without the fault it returned EFI_SUCCESS"},
      // The SMBus callback writing the device's block before it gives up without its
      // "Setup" buffer.
      {"default", "allocation 11 fails (AllocatePool 0x2bc bytes in notify EFI_PEI_SMBUS_PPI)", std::nullopt,
       std::nullopt, smbusWrite,
       "broke \"no hardware access\": 207270.620 us pei R -> 00000000 SmbusExecute address 0x69, command 0x00, "
       "operation 9, length 32; broke \"no write to the SMBus device\": 207270.620 us pei R -> 00000000 SmbusExecute "
       "address 0x69, command 0x00, operation 9, length 32 (rule: "},
      {"default", "allocation 2 fails (AllocatePool 0x2bc bytes in PreMemoryInit)", std::nullopt, std::nullopt,
       registerRead, "broke \"no hardware access\": 3.370 us mmio R fed01000 4 00000000 (rule: "},
      {"default", "allocation 2 fails (AllocatePool 0x2bc bytes in PreMemoryInit)", std::nullopt, std::nullopt,
       hobCreated, "broke \"no HOB created\":"},
      {"default", "allocation 1 fails (AllocatePool 0x3c bytes in entry)", std::nullopt, std::nullopt, ppiInstalled,
       "broke \"no PPI installed\":"},
      {"default", "GetHobList call # fails (1st in BuildPlatformHobs)", std::nullopt, std::nullopt, hobCreated,
       "broke \"no HOB created\""},
  };
  std::map<std::string, sim::Baseline> baselines;
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.point);
    sim::Board board = std::string(test.board) == "default"
                           ? looseDefaultBoard()
                           : sim::loadBoardFile(std::string(PEIBOARD_BOARDS_DIR) + "/" + test.board + ".toml");
    board.strict = false;
    if (!baselines.contains(test.board)) {
      baselines.emplace(test.board, sim::runBaseline(board));
    }
    const sim::Baseline& baseline = baselines.at(test.board);
    sim::SweepOptions options;
    options.kinds = {sim::InjectionKind::Allocation, sim::InjectionKind::Service};
    std::vector<sim::InjectionPoint> points = sim::injectionPoints(baseline, options);
    std::string label = test.point;
    auto point = std::find_if(points.begin(), points.end(), [&](const sim::InjectionPoint& p) {
      size_t hash = label.find('#');
      return hash == std::string::npos
                 ? p.label == label
                 : p.label.starts_with(label.substr(0, hash)) && p.label.ends_with(label.substr(hash + 1));
    });
    ASSERT_NE(point, points.end());
    sim::Board faulted = board;
    for (const std::string& setting : point->settings) {
      sim::applyBoardSetting(faulted, setting);
    }
    sim::Machine machine(faulted);
    sim::BootResult result = sim::runBoot(machine);
    std::vector<sim::TraceEntry> trace = machine.trace().expand();
    if (test.added) {
      auto fault = std::find_if(trace.begin(), trace.end(), [](const sim::TraceEntry& entry) {
        return entry.space == sim::Space::Bench && std::string_view(entry.name) == "fault";
      });
      ASSERT_NE(fault, trace.end());
      // At the fault's own time: the hook may return at once after it.
      trace.insert(fault + 1, test.added(fault->timeNs));
    }
    sim::FaultedBoot boot = sim::judgeBoot(machine, result, trace, *point, baseline);
    // The real boot is as defined; the planted one is not.
    ASSERT_TRUE(
        sim::verdict(*point, baseline, sim::judgeBoot(machine, result, machine.trace().entries(), *point, baseline))
            .defined);
    if (test.outcome) {
      boot.outcome = *test.outcome;
    }
    if (test.status) {
      boot.hookStatus = *test.status;
    }
    sim::PointResult planted = sim::verdict(*point, baseline, boot);
    EXPECT_FALSE(planted.defined);
    EXPECT_TRUE(planted.reason.starts_with(test.reason)) << planted.reason;
    // The reason ends with the rule the row broke, in the words the rule's data gives.
    EXPECT_TRUE(planted.reason.ends_with(" (rule: " + sim::describeRule(point->rule) + ")")) << planted.reason;
  }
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

  // Each point carries its rule as data.
  const nlohmann::json& rule = boards[0]["points"][0]["rule_data"];
  EXPECT_EQ(rule["outcomes"]["as_the_board"], true);
  EXPECT_EQ(rule["hook_status"]["kind"], "as_without_fault");
  EXPECT_EQ(rule["promises"], nlohmann::json::array());

  // A baseline that hangs is refused with why: the battery charges too slowly to
  // pass the gate within the second the board allows.
  CommandRun hung = runCommand(
      "sweep low-battery-charging --set battery.charge_mv_per_s=1 --set limits.virtual_seconds=1 --kind ppi");
  EXPECT_EQ(hung.status, 2);
  EXPECT_EQ(hung.output, "");
  EXPECT_NE(hung.errors.find("without a fault it ends in hang"), std::string::npos) << hung.errors;

  EXPECT_EQ(runCommand("sweep --kind everything").status, 2);
  // At least one boot at a time.
  EXPECT_EQ(runCommand("sweep -j 0").status, 2);
}

// A defect row ends with the command that boots its point on its own: pasted into a
// POSIX shell it gives `peiboard boot` back the board as the sweep got it, the sweep's
// own keys, then the point's, word for word.
TEST(SweepCommand, ADefectRowsCommandPastesIntoAShell) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("peiboard sweep boards " + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::path board = folder / "default board.toml";
  std::filesystem::copy_file(std::string(PEIBOARD_BOARDS_DIR) + "/default.toml", board,
                             std::filesystem::copy_options::overwrite_existing);
  // The boot needs about 210 ms; without the PMIC bus controller, over a second.
  CommandRun sweep = runCommand("sweep '" + board.string() + "' --set limits.virtual_seconds=1 --kind device");
  EXPECT_EQ(sweep.status, 3);
  size_t start = sweep.output.rfind("\n    peiboard boot ", sweep.output.find("0:24.5\"]'\n"));
  ASSERT_NE(start, std::string::npos) << sweep.output;
  std::string command = sweep.output.substr(start + 5, sweep.output.find('\n', start + 1) - start - 5);
  // The shell's own splitting, each word on a line.
  CommandRun words = runCommand(command.substr(std::strlen("peiboard ")), "printf '%s\\n'");
  EXPECT_EQ(words.output,
            "boot\n" + board.string() + "\n--set\nlimits.virtual_seconds=1\n--set\nfaults.pci_all_ones=[\"0:24.5\"]\n");
  // And it boots the point: the same hang.
  EXPECT_NE(runCommand(command.substr(std::strlen("peiboard "))).output.find("Outcome: hang"), std::string::npos);
  std::filesystem::remove_all(folder);

  // Words a shell would take apart are quoted so that it gives them back whole.
  sim::InjectionPoint point{sim::InjectionKind::Device, "", {}, {}, {}};
  point.settings = {"faults.pci_all_ones=[\"0:31.0\"]", "variables.memceil=\"00000000\"",
                    "board.description=it's $HOME *"};
  std::string quoted = sim::reproduction({"my board.toml", "--set", "limits.virtual_seconds=1"}, point);
  EXPECT_EQ(quoted,
            "peiboard boot 'my board.toml' --set limits.virtual_seconds=1 --set 'faults.pci_all_ones=[\"0:31.0\"]' "
            "--set 'variables.memceil=\"00000000\"' --set 'board.description=it'\\''s $HOME *'");
  EXPECT_EQ(runCommand(quoted.substr(std::strlen("peiboard ")), "printf '%s\\n'").output,
            "boot\nmy board.toml\n--set\nlimits.virtual_seconds=1\n--set\nfaults.pci_all_ones=[\"0:31.0\"]\n--set\n"
            "variables.memceil=\"00000000\"\n--set\nboard.description=it's $HOME *\n");
}

// The table keeps every piece of each point, in columns that stay aligned whatever the
// length of a row's text, and fits kSweepTableWidth: each point is its line (number,
// verdict, kind, the point wrapped under itself) and a line of what came of it. The
// service points name the call, its arguments and the step, up to 119 characters.
TEST(SweepCommand, TableKeepsEveryCellInAlignedColumnsOfBoundedWidth) {
  CommandRun table = runCommand("sweep --kind service");
  CommandRun json = runCommand("sweep --kind service --json");
  ASSERT_EQ(table.status, 0);
  ASSERT_EQ(json.status, 0);
  nlohmann::json points = nlohmann::json::parse(json.output)[0]["points"];

  std::istringstream lines(table.output);
  std::string line;
  while (std::getline(lines, line) && line.find("  verdict  ") == std::string::npos) {
  }
  std::string pointHeading = line;
  std::string resultHeading;
  std::getline(lines, resultHeading);
  auto start = [](const std::string& heading, const char* column) {
    size_t at = heading.find(column);
    EXPECT_NE(at, std::string::npos) << heading;
    return at;
  };
  size_t verdict = start(pointHeading, "verdict"), kind = start(pointHeading, "kind"),
         point = start(pointHeading, "point");
  size_t outcome = start(resultHeading, "outcome"), hook = start(resultHeading, "hook"),
         status = start(resultHeading, "status");
  EXPECT_EQ(outcome, verdict);
  // The cell that starts at `at` (the text up to two spaces, or the end of the line), and
  // that the column before it ended in two spaces.
  auto cell = [](const std::string& row, size_t at) {
    EXPECT_GT(row.size(), at) << row;
    EXPECT_EQ(row.substr(at - 2, 2), "  ") << row;
    EXPECT_NE(row[at], ' ') << row;
    return row.substr(at, row.find("  ", at) - at);
  };
  size_t rows = 0, longest = 0;
  std::getline(lines, line);
  while (!line.empty()) {
    ASSERT_LT(rows, points.size()) << line;
    const nlohmann::json& expected = points[rows];
    EXPECT_EQ(std::stoul(line.substr(0, verdict)), rows + 1) << line;
    EXPECT_EQ(cell(line, verdict), expected["defined"].get<bool>() ? "defined" : "DEFECT") << line;
    EXPECT_EQ(cell(line, kind), expected["kind"]) << line;
    std::string label = line.substr(point);
    EXPECT_LE(line.size(), sim::kSweepTableWidth) << line;
    // Continuation lines of the point, then its result line.
    while (std::getline(lines, line) && line.find_first_not_of(' ') == point) {
      EXPECT_LE(line.size(), sim::kSweepTableWidth) << line;
      label += " " + line.substr(point);
    }
    EXPECT_EQ(label, expected["point"]);
    longest = std::max(longest, label.size());
    EXPECT_EQ(cell(line, outcome), expected["outcome"]) << line;
    EXPECT_EQ(cell(line, hook), expected["hook"]) << line;
    std::string shownStatus = expected["status"].get<std::string>().empty() ? "-" : expected["status"];
    EXPECT_EQ(line.substr(status), shownStatus) << line;
    EXPECT_LE(line.size(), sim::kSweepTableWidth) << line;
    rows++;
    std::getline(lines, line);
  }
  EXPECT_EQ(rows, points.size());
  // A point too long for one line of the table.
  EXPECT_GT(longest, sim::kSweepTableWidth - point);
}

}  // namespace
