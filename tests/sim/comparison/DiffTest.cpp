// `peiboard diff`: where two boots part, the unified diff of their traces, the report
// keys that differ, and the command's exit status.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <sstream>
#include <unordered_map>

#include "PeiSupport.h"
#include "board/BoardFile.h"
#include "comparison/Diff.h"
#include "hw/Primitives.h"
#include "support/BenchTest.h"
#include "support/Command.h"

namespace {

using namespace bench_test;

class Diff : public BenchTest {
 protected:
  // The accesses of the body on a fresh machine, as the diff keeps them.
  sim::BootRecord record(const char* label, const std::function<void()>& body) {
    boot();
    machine().trace().clear();
    run(body);
    return sim::recordBoot(label, machine(), {sim::Outcome::Handoff, {}, {}});
  }
};

// Standard CMOS bytes written through the index and data ports 0x70/0x71.
void writeCmos(std::initializer_list<std::pair<uint8_t, uint8_t>> bytes) {
  for (auto [index, value] : bytes) {
    IoWrite8(0x70, index);
    IoWrite8(0x71, value);
  }
}

// One byte written differently and one written only in B: the diff shows the first
// access that differs with the accesses before it, then the two changes as one hunk
// with three accesses of context, counted from 1 as diff(1) counts lines.
TEST_F(Diff, ShowsTheFirstPartingAndAUnifiedDiff) {
  sim::BootRecord a = record("A", [] { writeCmos({{0x40, 1}, {0x41, 2}, {0x42, 3}, {0x43, 4}, {0x44, 5}}); });
  sim::BootRecord b = record("B", [] {
    writeCmos({{0x40, 1}, {0x41, 2}, {0x42, 9}, {0x43, 4}, {0x44, 5}, {0x45, 6}});
  });
  sim::BootDiff diff = sim::diffBoots(a, b);
  std::ostringstream text;
  sim::printDiff(text, diff);
  EXPECT_EQ(text.str(),
            "A: A (10 accesses and calls)\n"
            "B: B (12 accesses and calls)\n"
            "\n"
            "First difference\n"
            "  access 6, in step (before the first step), at 4.400 us in A and 4.400 us in B\n"
            "    io       W     0070 1 41  RTC_INDEX\n"
            "    io       W     0071 1 02  RTC.CMOS_41\n"
            "    io       W     0070 1 42  RTC_INDEX\n"
            "  A io       W     0071 1 03  RTC.CMOS_42\n"
            "  B io       W     0071 1 09  RTC.CMOS_42\n"
            "\n"
            "Trace diff (accesses without times)\n"
            "--- A\n"
            "+++ B\n"
            "@@ -3,8 +3,10 @@\n"
            " io       W     0070 1 41  RTC_INDEX\n"
            " io       W     0071 1 02  RTC.CMOS_41\n"
            " io       W     0070 1 42  RTC_INDEX\n"
            "-io       W     0071 1 03  RTC.CMOS_42\n"
            "+io       W     0071 1 09  RTC.CMOS_42\n"
            " io       W     0070 1 43  RTC_INDEX\n"
            " io       W     0071 1 04  RTC.CMOS_43\n"
            " io       W     0070 1 44  RTC_INDEX\n"
            " io       W     0071 1 05  RTC.CMOS_44\n"
            "+io       W     0070 1 45  RTC_INDEX\n"
            "+io       W     0071 1 06  RTC.CMOS_45\n"
            "\n"
            "Report keys that differ\n"
            "  counters.operations\n"
            "    A 10\n"
            "    B 12\n"
            "  counters.trace_entries\n"
            "    A 10\n"
            "    B 12\n"
            "  virtual_time_us\n"
            "    A 6.8\n"
            "    B 8.0\n");
  EXPECT_FALSE(diff.identical());
}

// The same accesses at other times, and other readings of the clock (the TSC a spin
// ends on and how often it spun), are no difference: the diff aligns accesses, not times.
TEST_F(Diff, TimesAndClockReadingsAreNoDifference) {
  sim::BootRecord a = record("A", [] {
    writeCmos({{0x40, 1}});
    ReadTsc();
    CpuPause();
    writeCmos({{0x41, 2}});
  });
  sim::BootRecord b = record("B", [] {
    GetFirstHob();
    writeCmos({{0x40, 1}});
    for (int i = 0; i < 5; i++) {
      ReadTsc();
      CpuPause();
    }
    writeCmos({{0x41, 2}});
  });
  sim::BootRecord call = record("call", [] { GetFirstHob(); });
  sim::BootDiff diff = sim::diffBoots(a, b);
  // Only the accesses of the service call, which A did not make, differ.
  ASSERT_EQ(diff.hunks.size(), 1u);
  std::vector<std::string> added;
  for (const sim::DiffLine& line : diff.hunks[0].lines) {
    EXPECT_NE(line.kind, '-') << line.text;
    if (line.kind == '+') {
      added.push_back(std::string(line.text));
    }
  }
  ASSERT_EQ(added.size(), call.lines.size());
  for (size_t i = 0; i < added.size(); i++) {
    EXPECT_EQ(added[i], call.texts[call.lines[i]]);
  }
}

// Whole boots: the hunks, applied to A's accesses, give B's, and they change as few
// accesses as a longest common subsequence (computed here on its own) allows.
TEST_F(Diff, TheTraceDiffIsAShortestPatchFromAToB) {
  auto bootRecord = [&](const char* label, const std::function<void(sim::Board&)>& describe) {
    boot(describe);
    sim::BootResult result = sim::runBoot(machine());
    return sim::recordBoot(label, machine(), result);
  };
  sim::BootRecord a = bootRecord("A", {});
  sim::BootRecord b = bootRecord("B", [](sim::Board& board) { sim::applyBoardSetting(board, "pmic.type=6"); });
  sim::BootDiff diff = sim::diffBoots(a, b);
  ASSERT_FALSE(diff.coarse);
  ASSERT_TRUE(diff.parting);

  auto compared = [](const sim::BootRecord& boot, size_t i) { return boot.compared[boot.keys[i]]; };
  auto shown = [](const sim::BootRecord& boot, size_t i) { return boot.texts[boot.lines[i]]; };
  // The first parting: the first access whose compared line differs.
  size_t first = 0;
  while (compared(a, first) == compared(b, first)) {
    first++;
  }
  EXPECT_EQ(diff.parting->aAccess, first + 1);
  EXPECT_EQ(diff.parting->aLine, shown(a, first));
  EXPECT_EQ(diff.parting->bLine, shown(b, first));

  std::vector<std::string> patched;
  size_t at = 0, edits = 0;
  for (const sim::DiffHunk& hunk : diff.hunks) {
    size_t start = hunk.aCount == 0 ? hunk.aStart : hunk.aStart - 1;
    ASSERT_GE(start, at);
    for (; at < start; at++) {
      patched.push_back(compared(a, at));
    }
    size_t inB = hunk.bCount == 0 ? hunk.bStart : hunk.bStart - 1;
    for (const sim::DiffLine& line : hunk.lines) {
      if (line.kind == '+') {
        ASSERT_EQ(line.text, shown(b, inB));
        patched.push_back(compared(b, inB++));
        edits++;
        continue;
      }
      ASSERT_EQ(line.text, shown(a, at)) << "line " << at + 1;
      if (line.kind == ' ') {
        patched.push_back(compared(a, at));
        inB++;
      } else {
        edits++;
      }
      at++;
    }
  }
  for (; at < a.keys.size(); at++) {
    patched.push_back(compared(a, at));
  }
  ASSERT_EQ(patched.size(), b.keys.size());
  for (size_t i = 0; i < patched.size(); i++) {
    ASSERT_EQ(patched[i], compared(b, i)) << "access " << i + 1;
  }

  // The length of a longest common subsequence, row by row.
  std::unordered_map<std::string, uint32_t> numbers;
  auto number = [&](const std::string& line) { return numbers.emplace(line, numbers.size()).first->second; };
  std::vector<uint32_t> x, y;
  for (size_t i = 0; i < a.keys.size(); i++) {
    x.push_back(number(compared(a, i)));
  }
  for (size_t j = 0; j < b.keys.size(); j++) {
    y.push_back(number(compared(b, j)));
  }
  std::vector<uint32_t> previous(y.size() + 1, 0), row(y.size() + 1, 0);
  for (uint32_t line : x) {
    for (size_t j = 1; j <= y.size(); j++) {
      row[j] = line == y[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], row[j - 1]);
    }
    std::swap(previous, row);
  }
  EXPECT_EQ(edits, x.size() + y.size() - 2 * previous[y.size()]);
}

// The command: library names and files alike, --set-a and --set-b on one board, the
// report keys that differ, JSON, and the exit status of diff(1).
TEST(DiffCommand, ComparesBootsAndExitsAsDiffDoes) {
  std::string boards = PEIBOARD_BOARDS_DIR;
  CommandRun same = runCommand("diff default " + boards + "/default.toml");
  EXPECT_EQ(same.status, 0);
  EXPECT_NE(same.output.find("The boots are identical"), std::string::npos) << same.output;

  CommandRun other = runCommand("diff default --set-b pmic.type=6");
  EXPECT_EQ(other.status, 1);
  for (const char* part : {"First difference\n  access ", "\n--- A\n+++ B\n@@ -", "Report keys that differ\n",
                           "\n  counters.i2c_transfers\n    A "}) {
    EXPECT_NE(other.output.find(part), std::string::npos) << part;
  }

  // The same as data; the board's name is a key of the report.
  CommandRun json = runCommand("diff default low-battery-charging --json");
  EXPECT_EQ(json.status, 1);
  nlohmann::json diff = nlohmann::json::parse(json.output);
  EXPECT_EQ(diff["identical"], false);
  EXPECT_EQ(diff["a"]["board"], "default");
  EXPECT_EQ(diff["b"]["board"], "low-battery-charging");
  EXPECT_TRUE(diff["first_difference"]["a"].contains("line"));
  EXPECT_FALSE(diff["trace_diff"].empty());
  std::unordered_map<std::string, nlohmann::json> keys;
  for (const auto& key : diff["report"]) {
    keys[key["key"]] = key;
    EXPECT_NE(key["a"], key["b"]) << key;
  }
  ASSERT_TRUE(keys.contains("board"));
  EXPECT_EQ(keys["board"]["a"], "default");
  EXPECT_EQ(keys["board"]["b"], "low-battery-charging");
  // A key of one step, by its name: EarlyPlatformInit waits for the battery.
  EXPECT_TRUE(keys.contains("hooks[EarlyPlatformInit].waited_us"));

  // --set-a changes A only: the two sides are the same board again.
  EXPECT_EQ(runCommand("diff --set-a pmic.type=6 --set-b pmic.type=6").status, 0);
  // Bad input, as diff(1): 2.
  EXPECT_EQ(runCommand("diff no-such-board").status, 2);
  EXPECT_EQ(runCommand("diff default default default").status, 2);
  EXPECT_EQ(runCommand("diff --set-b pmic.type=7").status, 2);
}

// HOBs are compared by what they are, not by their place: an S3 resume builds no
// image copy and no platform resource HOBs, and each HOB it lacks is one line; the
// HOBs both have are compared field by field, addresses aside. Data that differs is
// shown from its first differing byte: the memory ceiling moves the record's PCI
// memory end (bytes 0x15..0x18) from 0xA8000000 to 0x80000000.
TEST(DiffCommand, AlignsHobsByIdentityAndShowsTheFirstDifferingByte) {
  auto hobLines = [](const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output.substr(output.find("Report keys that differ")));
    bool inHobs = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("  ") && !line.starts_with("    ")) {
        inHobs = line.starts_with("  hobs[");
      }
      if (inHobs) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  std::vector<std::string> resume = {
      "  hobs[handoff#1].boot_mode",
      "    A 0",
      "    B 17",
      "  hobs[handoff#1].free_memory_bottom",
      "    A 0x10012CC8",
      "    B 0x10012828",
      "  hobs[handoff#1].free_memory_top",
      "    A 0x16DD1000",
      "    B 0x17000000",
      "  hobs[memory allocation#1] only in A: "
      "{\"base\":\"0x16DD1000\",\"hob_length\":48,\"length\":\"0x22F000\",\"memory_type\":4,\"type\":2}",
      "  hobs[memory pool#13] only in A: {\"hob_length\":40,\"length\":\"0x28\",\"type\":7}",
      "  hobs[memory pool#14] only in A: {\"hob_length\":120,\"length\":\"0x78\",\"type\":7}",
      "  hobs[firmware volume#1].base",
      "    A 0x16DD1000",
      "    B 0xFFF70000",
      "  hobs[firmware volume#1].length",
      "    A 0x1DF000",
      "    B 0x50000",
      "  hobs[unused#1] only in A: {\"hob_length\":24,\"length\":\"0x18\",\"type\":65534}",
      "  hobs[resource descriptor#3] only in A: "
      "{\"attribute\":1027,\"hob_length\":48,\"length\":\"0x1000\",\"resource_type\":1,\"start\":\"0xFED1C000\","
      "\"type\":3}",
      "  hobs[memory allocation#2] only in A: "
      "{\"base\":\"0xFED1C000\",\"hob_length\":48,\"length\":\"0x1000\",\"memory_type\":1,\"type\":2}",
      "  hobs[resource descriptor#4] only in A: "
      "{\"attribute\":1027,\"hob_length\":48,\"length\":\"0x1000\",\"resource_type\":1,\"start\":\"0xFED03000\","
      "\"type\":3}",
      "  hobs[memory allocation#3] only in A: "
      "{\"base\":\"0xFED03000\",\"hob_length\":48,\"length\":\"0x1000\",\"memory_type\":1,\"type\":2}",
      "  hobs[resource descriptor#5] only in A: "
      "{\"attribute\":1027,\"hob_length\":48,\"length\":\"0x4000\",\"resource_type\":1,\"start\":\"0xFED0C000\","
      "\"type\":3}",
      "  hobs[memory allocation#4] only in A: "
      "{\"base\":\"0xFED0C000\",\"hob_length\":48,\"length\":\"0x4000\",\"memory_type\":1,\"type\":2}",
      "  hobs[resource descriptor#6] only in A: "
      "{\"attribute\":1027,\"hob_length\":48,\"length\":\"0x1000\",\"resource_type\":1,\"start\":\"0xFED08000\","
      "\"type\":3}",
      "  hobs[memory allocation#5] only in A: "
      "{\"base\":\"0xFED08000\",\"hob_length\":48,\"length\":\"0x1000\",\"memory_type\":1,\"type\":2}",
      "  hobs[resource descriptor#7] only in A: "
      "{\"attribute\":1027,\"hob_length\":48,\"length\":\"0x1000\",\"resource_type\":1,\"start\":\"0xFED01000\","
      "\"type\":3}",
      "  hobs[memory allocation#6] only in A: "
      "{\"base\":\"0xFED01000\",\"hob_length\":48,\"length\":\"0x1000\",\"memory_type\":1,\"type\":2}",
      "  hobs[resource descriptor#8] only in A: "
      "{\"attribute\":1027,\"hob_length\":48,\"length\":\"0x100000\",\"resource_type\":1,\"start\":\"0xFEF00000\","
      "\"type\":3}",
      "  hobs[memory allocation#7] only in A: "
      "{\"base\":\"0xFEF00000\",\"hob_length\":48,\"length\":\"0x100000\",\"memory_type\":1,\"type\":2}",
      "  hobs[resource descriptor#9] only in A: "
      "{\"attribute\":1027,\"hob_length\":48,\"length\":\"0x1000\",\"resource_type\":1,\"start\":\"0xFEE00000\","
      "\"type\":3}",
      "  hobs[memory allocation#8] only in A: "
      "{\"base\":\"0xFEE00000\",\"hob_length\":48,\"length\":\"0x1000\",\"memory_type\":1,\"type\":2}",
      "  hobs[resource descriptor#10] only in A: "
      "{\"attribute\":1027,\"hob_length\":48,\"length\":\"0x1000\",\"resource_type\":1,\"start\":\"0xFEC00000\","
      "\"type\":3}",
      "  hobs[memory allocation#9] only in A: "
      "{\"base\":\"0xFEC00000\",\"hob_length\":48,\"length\":\"0x1000\",\"memory_type\":1,\"type\":2}",
      "  hobs[resource descriptor#11] only in A: "
      "{\"attribute\":1027,\"hob_length\":48,\"length\":\"0x4000000\",\"resource_type\":1,\"start\":\"0xE0000000\","
      "\"type\":3}",
      "  hobs[memory allocation#10] only in A: "
      "{\"base\":\"0xE0000000\",\"hob_length\":48,\"length\":\"0x4000000\",\"memory_type\":1,\"type\":2}",
      "  hobs[resource descriptor#12] only in A: "
      "{\"attribute\":1027,\"hob_length\":48,\"length\":\"0x300000\",\"resource_type\":3,\"start\":\"0xFFD00000\","
      "\"type\":3}",
      "  hobs[firmware volume#2] only in A: "
      "{\"base\":\"0xFFD00000\",\"hob_length\":24,\"length\":\"0x300000\",\"type\":5}",
      "  hobs[CPU#1] only in A: {\"hob_length\":16,\"io_space\":16,\"length\":\"0x10\",\"memory_space\":36,\"type\":6}",
  };
  EXPECT_EQ(hobLines(runCommand("diff default s3-resume").output), resume);
  std::vector<std::string> ceiling = {
      "  hobs[PLATFORM_INFO_HOB#1].data_hex from byte 0x18",
      "    A 00 00 00 00 [a8] ff ff ff df",
      "    B 00 00 00 00 [80] ff ff ff df",
  };
  EXPECT_EQ(hobLines(runCommand("diff default memory-ceiling").output), ceiling);
}

// A side of more than 1,000,000 accesses is refused in one line, naming the side and
// pointing to --filter, which compares only the accesses that meet it.
TEST(DiffCommand, ASideOfTooManyAccessesIsRefusedAndAFilterNarrowsIt) {
  // A battery 20 mV short that charges 1 mV a second: a 20-s wait, about 1.2 million
  // accesses.
  const std::string board = "low-battery-charging --set battery.charge_mv_per_s=1 --set battery.mv=3280";
  struct Case {
    std::string arguments;
    std::string side;  // the side the refusal names, with the board and settings as given
  };
  const Case cases[] = {
      {"diff low-battery-charging --set-a battery.charge_mv_per_s=1 --set-a battery.mv=3280",
       "A (low-battery-charging --set-a battery.charge_mv_per_s=1 --set-a battery.mv=3280)"},
      {"diff default low-battery-charging --json --set-b battery.charge_mv_per_s=1 --set-b battery.mv=3280",
       "B (low-battery-charging --set-b battery.charge_mv_per_s=1 --set-b battery.mv=3280)"},
  };
  const std::string limit =
      " accesses, more than the 1,000,000 a diff compares; compare fewer with --filter "
      "(space=, addr=, dir=, name=, i2c=, pci=)\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    CommandRun run = runCommand(c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "");
    std::string start = "peiboard: " + c.side + ": ";
    ASSERT_TRUE(run.errors.starts_with(start) && run.errors.ends_with(limit)) << run.errors;
    std::string count = run.errors.substr(start.size(), run.errors.size() - start.size() - limit.size());
    EXPECT_TRUE(std::regex_match(count, std::regex("1,[0-9]{3},[0-9]{3}"))) << count;
  }

  // Only the battery-voltage reads: each side's count is of them, the same as the lines
  // `boot --trace --filter` gives (the two registers alternate, so no line holds a
  // count), and every line of the diff is one of them.
  const std::string filter = "--filter 'name=PMIC5.VBAT_*'";
  CommandRun reads = runCommand("diff low-battery-charging --json " + filter +
                                " --set-a battery.charge_mv_per_s=1 --set-a battery.mv=3280");
  EXPECT_EQ(reads.status, 1) << reads.errors;
  nlohmann::json diff = nlohmann::json::parse(reads.output);
  std::string traceA = runCommand("boot " + board + " --trace - " + filter).output;
  std::string traceB = runCommand("boot low-battery-charging --trace - " + filter).output;
  EXPECT_EQ(diff["a"]["accesses"], std::count(traceA.begin(), traceA.end(), '\n'));
  EXPECT_EQ(diff["b"]["accesses"], std::count(traceB.begin(), traceB.end(), '\n'));
  // A waits 20 s, B a quarter of a second.
  EXPECT_GT(diff["a"]["accesses"].get<uint64_t>(), 100u);
  ASSERT_FALSE(diff["trace_diff"].empty());
  for (const auto& hunk : diff["trace_diff"]) {
    for (const auto& line : hunk["lines"]) {
      EXPECT_NE(line.get<std::string>().find("  PMIC5.VBAT_"), std::string::npos) << line;
    }
  }
}

}  // namespace
