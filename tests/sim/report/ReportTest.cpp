#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "Delay.h"
#include "PeiSupport.h"
#include "PlatformInfo.h"
#include "hw/Primitives.h"
#include "pi/Ppis.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "report/Report.h"
#include "report/Waits.h"
#include "support/BenchTest.h"
#include "support/Command.h"

namespace {

using namespace bench_test;

class Report : public BenchTest {};

TEST_F(Report, DecodesThePlatformRecordAndTheTscFrequency) {
  boot([](sim::Board& b) { b.tscHz = 2'000'000'000; });
  run([] {
    PLATFORM_INFO record{};
    record.BoardId = 6;
    record.PlatformClass = 2;
    SetPlatformInfoDefaults(&record);
    AddGuidDataHob(&published::kPlatformInfoHob, &record, sizeof record);
    return GetTscFrequency();
  });
  std::ostringstream text;
  sim::printReport(text, machine(), {sim::Outcome::Handoff, {}, {}});
  // What a firmware engineer looks for first: the board, the ceiling, the TSC. (The
  // HOB holds the 241-byte record rounded up to 8.)
  EXPECT_NE(text.str().find("GUID PLATFORM_INFO_HOB, 248 data bytes"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("board 6 rev 0, platform class 2"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("memory ceiling 0xa8000000 (0xa8000000), MMIO 1408 MiB, OEM \"TAVRO   \" \"NIMB    \""),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("GUID TSC_FREQUENCY_HOB, 8 data bytes"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("TSC frequency 200"), std::string::npos) << text.str();
}

// Accesses nothing decodes are counted in the headline, with the first of them, so
// that a reader sees them before the counts at the bottom.
TEST_F(Report, HeadlineNamesTheUndecodedAccesses) {
  boot([](sim::Board& b) { b.strict = false; });
  run([] {
    IoWrite8(0x99, 0x5A);
    return IoRead16(0x98);
  });
  std::ostringstream text;
  sim::printReport(text, machine(), {sim::Outcome::Handoff, {}, {}});
  std::string headline = text.str().substr(0, text.str().find("Module:"));
  EXPECT_TRUE(std::regex_search(
      headline, std::regex("\nUndecoded: 2 accesses nothing decodes, the first: io write of 1 byte at 0x00000099 at "
                           "[0-9]+\\.[0-9]{3} us\n")))
      << headline;
}

// Waits are found in the trace and named by what the loop read between its passes: a
// run of Stalls of one length after reads of one register is one wait, another register
// or another length begins the next; a busy wait is its spins, and a write between two
// spins parts them.
TEST_F(Report, WaitsAreNamedByWhatTheyPoll) {
  boot();
  run([] {
    EFI_PEI_STALL_PPI* stall = nullptr;
    ASSERT_EQ(LocateFirstPpi(&published::kStallPpi, nullptr, reinterpret_cast<void**>(&stall)), published::EFI_SUCCESS);
    const EFI_PEI_SERVICES** services = FindPeiServices();
    auto pollCmos = [&](uint8_t index, int passes) {
      for (int i = 0; i < passes; i++) {
        IoWrite8(0x70, index);
        IoRead8(0x71);
        stall->Stall(services, stall, 10'000);
      }
    };
    pollCmos(0x40, 3);
    pollCmos(0x41, 2);
    stall->Stall(services, stall, 500);
    for (int i = 0; i < 4; i++) {
      IoRead32(0x408);  // the ACPI PM timer
      ReadTsc();
      CpuPause();
    }
    IoWrite8(0x70, 0x40);
    IoRead32(0x408);
    ReadTsc();
  });
  std::vector<std::string> labels;
  for (const sim::Wait& wait : sim::findWaits(machine().trace(), machine().clock().now())) {
    labels.push_back(wait.label());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"poll RTC.CMOS_40, 3 \u00d7 Stall 10 ms",
                                              "poll RTC.CMOS_41, 2 \u00d7 Stall 10 ms", "Stall 500 us",
                                              "poll ACPI.PM_TMR, 4 \u00d7 spin", "busy-wait spin"}));
}

// A boot of the command with its JSON report and its timeline, the timeline's events
// by kind, and its times in whole nanoseconds as the file writes them.
struct Timeline {
  nlohmann::json report;
  std::string text;
  nlohmann::json events;
  std::map<int, std::string> tracks;  // thread_name of each track
  std::vector<nlohmann::json> trace;  // the boot's --trace lines

  explicit Timeline(const std::string& settings) {
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("peiboard-timeline-" + std::to_string(getpid()) + ".json");
    std::filesystem::path traceFile =
        std::filesystem::temp_directory_path() / ("peiboard-timeline-" + std::to_string(getpid()) + ".jsonl");
    CommandRun boot =
        runCommand("boot --json " + settings + " --timeline " + file.string() + " --trace " + traceFile.string());
    EXPECT_EQ(boot.status, 0) << boot.errors;
    report = nlohmann::json::parse(boot.output);
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    std::ifstream traceIn(traceFile);
    for (std::string line; std::getline(traceIn, line);) {
      trace.push_back(nlohmann::json::parse(line));
    }
    std::filesystem::remove(traceFile);
    events = nlohmann::json::parse(text)["traceEvents"];
    for (const auto& event : events) {
      if (event["ph"] == "M" && event["name"] == "thread_name") {
        tracks[event["tid"]] = event["args"]["name"];
      }
    }
  }
  static uint64_t ns(const nlohmann::json& microseconds) { return std::llround(microseconds.get<double>() * 1000); }
  // On each track a slice ends before the next begins or holds it whole.
  ::testing::AssertionResult slicesNest() const {
    std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> slices;
    for (const auto& event : events) {
      if (event["ph"] == "X") {
        uint64_t start = ns(event["ts"]);
        slices[event["tid"]].push_back({start, start + ns(event["dur"])});
      }
    }
    for (auto& [track, list] : slices) {
      std::sort(list.begin(), list.end(),
                [](auto a, auto b) { return a.first != b.first ? a.first < b.first : a.second > b.second; });
      std::vector<uint64_t> open;
      for (auto [start, end] : list) {
        while (!open.empty() && open.back() <= start) {
          open.pop_back();
        }
        if (!open.empty() && end > open.back()) {
          return ::testing::AssertionFailure() << tracks.at(track) << ": a slice from " << start << " ns to " << end
                                               << " ns overlaps the end of one at " << open.back() << " ns";
        }
        open.push_back(end);
      }
    }
    return ::testing::AssertionSuccess();
  }
  // On each track the events come in time order.
  ::testing::AssertionResult tracksInTimeOrder() const {
    std::map<int, uint64_t> last;
    for (const auto& event : events) {
      if (event["ph"] == "M") {
        continue;
      }
      uint64_t at = ns(event["ts"]);
      auto [before, first] = last.try_emplace(event["tid"], at);
      if (!first && at < before->second) {
        return ::testing::AssertionFailure() << tracks.at(event["tid"]) << ": " << event["name"] << " at " << at
                                             << " ns follows an event at " << before->second << " ns";
      }
      before->second = at;
    }
    return ::testing::AssertionSuccess();
  }
  std::vector<nlohmann::json> category(const std::string& name) const {
    std::vector<nlohmann::json> found;
    for (const auto& event : events) {
      if (event.value("cat", "") == name) {
        found.push_back(event);
      }
    }
    return found;
  }
};

// The timeline opens as a firmware engineer wants it: named tracks, every event with
// its arguments, times as exact decimals of the virtual nanoseconds so that slices on
// a track nest and never overlap, the PPI installs and the outcome as instants, and
// each wait named by what it polled. The charging-source detection polls register
// 0x2C every 10 ms until its busy bit clears, at most 100 times.
TEST(TimelineCommand, NamedTracksArgumentsAndWaitsByWhatTheyPoll) {
  struct Case {
    const char* settings;
    unsigned passes;
  };
  for (const Case& c : {Case{"--set pmic.detection_ms=45", 5}, Case{"--set pmic.detection_never_ends=true", 100}}) {
    SCOPED_TRACE(c.settings);
    Timeline timeline(c.settings);
    const nlohmann::json& report = timeline.report;

    // Every time as digits with three decimals: nanoseconds, exactly.
    std::regex time("\"(ts|dur)\":([0-9]+)(\\.[0-9]{3})?[,}]");
    size_t times =
        std::distance(std::sregex_iterator(timeline.text.begin(), timeline.text.end(), time), std::sregex_iterator());
    size_t keys = 0;
    for (size_t at = 0; (at = timeline.text.find("\"ts\":", at)) != std::string::npos; at++) {
      keys++;
    }
    for (size_t at = 0; (at = timeline.text.find("\"dur\":", at)) != std::string::npos; at++) {
      keys++;
    }
    EXPECT_EQ(times, keys);

    for (const auto& event : timeline.events) {
      if (event["ph"] != "M") {
        EXPECT_FALSE(event["args"].empty()) << event;
        EXPECT_EQ(event["name"].get<std::string>().find("again"), std::string::npos) << event;
        EXPECT_TRUE(timeline.tracks.contains(event["tid"])) << event;
      }
    }
    for (const char* track : {"steps and callbacks", "PPIs installed", "waits: Stall", "waits: busy-wait spins",
                              "PEI services", "sideband transactions", "I2C bus 4"}) {
      EXPECT_NE(std::find_if(timeline.tracks.begin(), timeline.tracks.end(),
                             [&](const auto& t) { return t.second == track; }),
                timeline.tracks.end())
          << track;
    }
    EXPECT_TRUE(timeline.slicesNest());

    // One slice per step, callback, I2C transfer and PEI service; one instant per PPI.
    EXPECT_EQ(timeline.category("step").size() + timeline.category("callback").size(), report["hooks"].size());
    EXPECT_EQ(timeline.category("i2c").size(), report["counters"]["i2c_transfers"]);
    EXPECT_EQ(timeline.category("pei").size(), report["counters"]["pei_service_calls"]);
    EXPECT_EQ(timeline.category("sideband").size(), report["counters"]["sideband_transactions"]);
    std::vector<nlohmann::json> ppis = timeline.category("ppi");
    ASSERT_EQ(ppis.size(), report["ppis"].size());
    for (size_t i = 0; i < ppis.size(); i++) {
      EXPECT_EQ(ppis[i]["ph"], "i");
      EXPECT_EQ(ppis[i]["args"]["installer"], report["ppis"][i]["installer"]);
    }
    std::vector<nlohmann::json> outcome = timeline.category("outcome");
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0]["args"]["outcome"], report["outcome"]);

    // The detection's wait, inside EarlyPlatformInit, as long as its passes.
    std::string name = "poll PMIC5.DETECTION_CONTROL, " + std::to_string(c.passes) + " \u00d7 Stall 10 ms";
    std::vector<nlohmann::json> waits = timeline.category("wait");
    auto wait = std::find_if(waits.begin(), waits.end(), [&](const auto& w) { return w["name"] == name; });
    ASSERT_NE(wait, waits.end()) << name;
    EXPECT_EQ((*wait)["args"]["passes"], c.passes);
    EXPECT_EQ((*wait)["args"]["register"], "PMIC5.DETECTION_CONTROL");
    EXPECT_GE(Timeline::ns((*wait)["dur"]), c.passes * 10'000'000ull);
    for (const auto& step : timeline.category("step")) {
      if (step["name"] == "EarlyPlatformInit") {
        EXPECT_LE(Timeline::ns(step["ts"]), Timeline::ns((*wait)["ts"]));
        EXPECT_GE(Timeline::ns(step["ts"]) + Timeline::ns(step["dur"]),
                  Timeline::ns((*wait)["ts"]) + Timeline::ns((*wait)["dur"]));
      }
    }

    // The text report says the same of the step.
    CommandRun text = runCommand("boot " + std::string(c.settings));
    std::regex step("\n  EarlyPlatformInit .*\n +waited [0-9.]+ us in [0-9]+ waits, the longest [0-9.]+ us: (.*)\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(text.output, found, step)) << text.output;
    EXPECT_EQ(found[1], name);
  }
}

// The bus time of an I2C frame as the detail gives it ("S 23+W A 0d A Sr 23+R A 5a N
// P"): a bit per START, RESTART and STOP, nine per byte with its acknowledge.
uint64_t frameBits(const std::string& detail) {
  std::istringstream frame(detail.substr(detail.find('|') + 1));
  uint64_t bits = 0;
  for (std::string symbol; frame >> symbol;) {
    bits += symbol == "S" || symbol == "Sr" || symbol == "P" ? 1 : symbol == "A" || symbol == "N" ? 0 : 9;
  }
  return bits;
}

// Every board of the library gives a timeline that a viewer reads whole: valid JSON,
// slices that nest, each track in time order, each I2C transfer for its time on the wire
// (a transfer queued behind another included), each register write of the trace as an
// instant in the trace's order, and the battery's counters from the start.
TEST(TimelineCommand, EveryLibraryBoardGivesAWholeTimelineInTimeOrder) {
  // The fast-mode SCL counts the module programs, 80 high and 173 low, of the
  // controllers' 100 MHz clock.
  constexpr uint64_t kBitNs = (80 + 173) * 10;
  const std::set<std::string> registerSpaces = {"mmio", "io", "msr", "cr", "i2c"};
  for (const auto& entry : std::filesystem::directory_iterator(PEIBOARD_BOARDS_DIR)) {
    SCOPED_TRACE(entry.path().string());
    Timeline timeline(entry.path().string());
    EXPECT_TRUE(timeline.slicesNest());
    EXPECT_TRUE(timeline.tracksInTimeOrder());
    for (const auto& transfer : timeline.category("i2c")) {
      EXPECT_EQ(Timeline::ns(transfer["dur"]), frameBits(transfer["args"]["frame"]) * kBitNs) << transfer;
    }
    std::vector<std::tuple<uint64_t, std::string, uint64_t>> traced, instants;
    for (const auto& line : timeline.trace) {
      if (line.value("dir", "") == "w" && registerSpaces.contains(line["space"])) {
        // A 64-bit value is a hex string in the trace.
        const auto& value = line["value"];
        traced.emplace_back(
            line["t_ns"], line["name"],
            value.is_string() ? std::stoull(value.get<std::string>(), nullptr, 16) : value.get<uint64_t>());
      }
    }
    for (const auto& write : timeline.category("write")) {
      instants.emplace_back(Timeline::ns(write["ts"]), write["name"],
                            std::stoull(write["args"]["value"].get<std::string>(), nullptr, 16));
    }
    EXPECT_EQ(instants, traced);
    std::vector<nlohmann::json> counters = timeline.category("device");
    ASSERT_GE(counters.size(), 2u);
    EXPECT_EQ(counters[0]["ts"], 0);
    EXPECT_EQ(counters[0]["name"], "battery voltage");
    EXPECT_EQ(counters[1]["name"], "charging source");
  }
}

// With the shipped image the timeline has a track of the image's calls, in the order
// they began: the bench's calls at depth 0, every other inside the slice of its caller
// (the last slice one level up), and the compression calls of the flash image's
// digest, one per 64-byte block of its 0x22F000 bytes, one slice.
TEST(TimelineCommand, TheImagesCallsNestInTheirCallers) {
  std::string image = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi";
  if (!std::filesystem::exists(image)) {
    GTEST_SKIP() << image << " is missing: the peim build has not run";
  }
  Timeline timeline("--image " + image);
  std::vector<nlohmann::json> calls = timeline.category("guest");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(timeline.tracks.at(calls[0]["tid"]), "calls of the image's code");
  EXPECT_TRUE(timeline.slicesNest());
  std::vector<std::pair<uint64_t, uint64_t>> callers;  // the open slice of each depth
  std::vector<std::string> benchCalls;
  uint64_t compressions = 0;
  for (const nlohmann::json& call : calls) {
    uint64_t start = Timeline::ns(call["ts"]);
    uint64_t end = start + Timeline::ns(call["dur"]);
    size_t depth = call["args"]["depth"];
    ASSERT_LE(depth, callers.size()) << call;
    callers.resize(depth);
    if (depth == 0) {
      benchCalls.push_back(call["name"]);
    } else {
      EXPECT_GE(start, callers.back().first) << call;
      EXPECT_LE(end, callers.back().second) << call;
    }
    callers.push_back({start, end});
    if (call["name"] == "Sha256.cpp:Compress") {
      compressions = std::max<uint64_t>(compressions, call["args"]["calls"]);
    }
  }
  // The flow's calls of the default board, a callback for the SMBus PPI and one at End of PEI.
  EXPECT_EQ(benchCalls, (std::vector<std::string>{"_ModuleEntryPoint", "PreMemoryInit", "EarlyPlatformInit",
                                                  "OnSmbusReady", "GetSleepType", "GetUmaSize", "SendUmaInitDone",
                                                  "PostMemoryInit", "BuildPlatformHobs", "OnEndOfPei"}));
  EXPECT_EQ(compressions, 0x22F000u / 64);
  // In the order they began.
  EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return Timeline::ns(a["ts"]) < Timeline::ns(b["ts"]);
  }));
}

// The battery's counters follow the board: its voltage from power-on, a millivolt more
// once 1/rate seconds have passed for each (not before: at 300 mV/s the first comes at
// 3,333,334 ns) while a source that charges is plugged (codes 1..5), steady otherwise,
// and the source's code.
TEST(TimelineCommand, TheBatteryCountersFollowTheBoard) {
  struct Case {
    const char* settings;
    uint32_t startMv, mvPerSecond, source;
  };
  for (const Case& c : {Case{"", 3900, 0, 0}, Case{"low-battery-charging", 3250, 200, 2},
                        Case{"low-battery-charging --set battery.charge_mv_per_s=300", 3250, 300, 2},
                        Case{"--set battery.mv=3600 --set charger.source=6", 3600, 0, 6}}) {
    SCOPED_TRACE(c.settings);
    Timeline timeline(c.settings);
    uint64_t endNs = Timeline::ns(timeline.category("outcome")[0]["ts"]);
    std::vector<std::pair<uint64_t, uint32_t>> voltage, expected;
    std::vector<uint32_t> sources;
    for (const auto& counter : timeline.category("device")) {
      if (counter["name"] == "battery voltage") {
        voltage.emplace_back(Timeline::ns(counter["ts"]), counter["args"]["mV"]);
      } else {
        sources.push_back(counter["args"]["code"]);
      }
    }
    expected.emplace_back(0, c.startMv);
    for (uint32_t rise = 1; c.mvPerSecond != 0; rise++) {
      uint64_t atNs = (rise * 1'000'000'000ull + c.mvPerSecond - 1) / c.mvPerSecond;
      if (atNs >= endNs) {
        break;
      }
      expected.emplace_back(atNs, c.startMv + rise);
    }
    EXPECT_EQ(voltage, expected);
    EXPECT_EQ(sources, std::vector<uint32_t>{c.source});
  }
}

// A timeline past its limit of events is refused before anything is written: a 600-s
// hang of a battery that never charges.
TEST(TimelineCommand, ATimelineTooLongIsRefusedBeforeItIsWritten) {
  std::string timeline =
      (std::filesystem::temp_directory_path() / ("peiboard-long-timeline-" + std::to_string(getpid()))).string();
  std::filesystem::remove(timeline);
  CommandRun refused = runCommand(
      "boot low-battery-charging --set battery.charge_mv_per_s=0 --set limits.virtual_seconds=600 --timeline " +
      timeline);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.errors, "peiboard: " + timeline +
                                ": more than the 1,000,000 events a timeline is written with; end the boot sooner "
                                "with --set limits.virtual_seconds=N or write the folded trace with --trace-folded\n");
  EXPECT_EQ(refused.output, "");
  EXPECT_FALSE(std::filesystem::exists(timeline));
}

// The headline names the steps that returned an error, whatever the outcome (a HOB of
// length zero still ends in a hand-off); the notification lines count in words.
TEST(ReportCommand, TheHeadlineNamesTheStepsThatFailed) {
  for (const char* settings : {"", "--set hobs.corrupt=zero-length"}) {
    SCOPED_TRACE(settings);
    nlohmann::json report = nlohmann::json::parse(runCommand(std::string("boot --json ") + settings).output);
    std::vector<std::string> failed;
    for (const auto& hook : report["hooks"]) {
      // An error status has bit 31 set: "EFI_NOT_FOUND (0x8000000E)".
      if (hook["status"].is_string() && hook["status"].get<std::string>().find(" (0x8") != std::string::npos) {
        failed.push_back(hook["name"]);
      }
    }
    std::string text = runCommand(std::string("boot ") + settings).output;
    std::string headline = text.substr(0, text.find('\n'));
    size_t named = headline.find(" returned an error: ");
    if (failed.empty()) {
      EXPECT_EQ(named, std::string::npos) << headline;
      continue;
    }
    ASSERT_NE(named, std::string::npos) << headline;
    EXPECT_NE(headline.find("; " + std::to_string(failed.size()) + " steps returned"), std::string::npos) << headline;
    size_t at = named;
    for (const std::string& step : failed) {
      at = headline.find(step + " EFI_", at);
      EXPECT_NE(at, std::string::npos) << step << " in " << headline;
    }
  }
  std::string text = runCommand("boot").output;
  EXPECT_NE(text.find(" called 1 time\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(" called 1 times"), std::string::npos) << text;
}

}  // namespace
