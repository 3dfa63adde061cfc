// The trace as tools read it: `--trace` one access per line in time order, filters that
// select lines, the folded form and its expansion by `peiboard trace`, values jq reads
// without loss, and one vocabulary of spaces in the text and the JSON.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/Text.h"
#include "board/Board.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "report/JsonReport.h"
#include "support/Command.h"
#include "trace/TracePrinting.h"

namespace {

using bench_test::CommandRun;
using bench_test::runCommand;
using nlohmann::json;

std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(json::parse(line));
  }
  return lines;
}

// How many operations a line stands for: its count, a spin's instructions one.
uint64_t operations(const json& line) {
  return line.value("name", "") == sim::kSpinName ? 1 : line.value("count", uint64_t{1});
}

// Every number in a JSON value, for the check that none is past what jq keeps exactly.
void forEachNumber(const json& value, const std::function<void(const json&)>& visit) {
  if (value.is_number()) {
    visit(value);
  }
  if (value.is_structured()) {
    for (const json& item : value) {
      forEachNumber(item, visit);
    }
  }
}
constexpr uint64_t kExactInJq = uint64_t{1} << 53;

// Every library board: the trace has no "again" line, each line carries the number of
// the first access it stands for, its lines give every operation the report counts in
// time order (a folded run's passes at their own times, so nothing
// after a run seems to come before its last access), the I2C lines selected as
// `jq 'select(.space=="i2c")'` does give every transfer with its fields, and no number is
// one jq would round.
TEST(TraceOutput, EveryLibraryBoardsTraceIsEveryAccessWithNothingHidden) {
  CommandRun boards = runCommand("boards");
  ASSERT_EQ(boards.status, 0);
  std::istringstream names(boards.output);
  size_t boardsSeen = 0;
  for (std::string line; std::getline(names, line);) {
    std::string name = line.substr(0, line.find(' '));
    SCOPED_TRACE(name);
    boardsSeen++;
    CommandRun trace = runCommand("boot " + name + " --trace -");
    CommandRun report = runCommand("boot " + name + " --json");
    ASSERT_EQ(trace.status, 0) << trace.errors;
    json counters = json::parse(report.output)["counters"];
    uint64_t total = 0, i2c = 0, latestNs = 0;
    for (const json& entry : jsonLines(trace.output)) {
      ASSERT_NE(entry.value("name", ""), "again");
      ASSERT_GE(entry["t_ns"], latestNs) << entry;
      latestNs = entry["t_ns"];
      ASSERT_EQ(entry["n"], total + 1) << entry;
      total += operations(entry);
      if (entry["space"] == "i2c") {
        ASSERT_TRUE(entry.contains("bus") && entry.contains("device") && entry.contains("register") &&
                    entry.contains("ack"))
            << entry;
        i2c += operations(entry);
      }
      forEachNumber(entry, [&](const json& n) { ASSERT_TRUE(n.is_number_unsigned() && n < kExactInJq) << entry; });
    }
    EXPECT_EQ(total, counters["operations"]);
    EXPECT_EQ(i2c, counters["i2c_transfers"]);
    forEachNumber(json::parse(report.output), [&](const json& n) { ASSERT_LT(n.get<double>(), double(kExactInJq)); });
  }
  EXPECT_GE(boardsSeen, 20u);
}

// A line's "n" is the access number `peiboard diff` names: the first difference of two
// boards, read off the second board's trace, is the access the diff shows.
TEST(TraceOutput, TheLinesNumberTheAccessesAsTheDiffDoes) {
  CommandRun diff = runCommand("diff default power-button");
  std::smatch first;
  ASSERT_TRUE(std::regex_search(diff.output, first, std::regex(R"(access (\d+), .* and ([0-9.]+) us in B)")))
      << diff.output;
  CommandRun trace = runCommand("boot power-button --trace - --filter name=ACPI.PM1_STS");
  ASSERT_EQ(trace.status, 0) << trace.errors;
  std::vector<json> lines = jsonLines(trace.output);
  auto named = std::find_if(lines.begin(), lines.end(),
                            [&](const json& line) { return line["n"] == std::stoull(first[1].str()); });
  ASSERT_NE(named, lines.end()) << trace.output;
  EXPECT_EQ((*named)["t_ns"], static_cast<uint64_t>(std::stod(first[2].str()) * 1000 + 0.5));
}

// Each filter keeps exactly the lines of the whole trace that meet it, all of several.
TEST(TraceOutput, FiltersSelectTheLinesThatMeetEveryCondition) {
  CommandRun whole = runCommand("boot --trace -");
  ASSERT_EQ(whole.status, 0);
  std::vector<json> all = jsonLines(whole.output);
  auto name = [](const json& e) { return e.value("name", ""); };
  struct Case {
    std::string filters;
    std::function<bool(const json&)> meets;
  };
  const Case cases[] = {
      {"--filter space=i2c", [](const json& e) { return e["space"] == "i2c"; }},
      {"--filter space=cpu", [](const json& e) { return e["space"] == "cpu"; }},
      {"--filter addr=0xFED0C000..0xFED0CFFF",
       [](const json& e) { return e["addr"] >= 0xFED0C000u && e["addr"] <= 0xFED0CFFFu; }},
      {"--filter addr=0xCF8", [](const json& e) { return e["addr"] == 0xCF8u; }},
      {"--filter dir=w", [](const json& e) { return e.value("dir", "") == "w"; }},
      {"--filter dir=r", [](const json& e) { return e.value("dir", "") == "r"; }},
      {"--filter 'name=PMIC5.*'", [&](const json& e) { return name(e).starts_with("PMIC5."); }},
      {"--filter i2c=4:0x34",
       [](const json& e) { return e["space"] == "i2c" && e["bus"] == 4 && e["device"] == 0x34; }},
      // Configuration space of 00:1A.0, through the data port 0xCFC.
      {"--filter pci=0:26.0",
       [](const json& e) {
         return e.contains("pci") && e["pci"]["bus"] == 0 && e["pci"]["device"] == 26 && e["pci"]["function"] == 0;
       }},
      {"--filter space=mmio --filter dir=r --filter 'name=*STATUS*'",
       [&](const json& e) {
         return e["space"] == "mmio" && e.value("dir", "") == "r" && name(e).find("STATUS") != std::string::npos;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    CommandRun filtered = runCommand("boot --trace - " + c.filters);
    ASSERT_EQ(filtered.status, 0) << filtered.errors;
    std::vector<json> expected;
    std::copy_if(all.begin(), all.end(), std::back_inserter(expected), c.meets);
    EXPECT_GT(expected.size(), 0u);
    EXPECT_LT(expected.size(), all.size());
    EXPECT_EQ(jsonLines(filtered.output), expected);
  }
}

// The folded form is what the trace stores, "again" lines included; `peiboard trace`
// expands it to exactly what --trace writes, filters included.
TEST(TraceOutput, TheFoldedTraceExpandsToTheFullTrace) {
  std::string folded =
      (std::filesystem::temp_directory_path() / ("peiboard-folded-" + std::to_string(getpid()))).string();
  for (const char* board : {"default", "low-battery-charging", "pmic-type1-1f"}) {
    SCOPED_TRACE(board);
    CommandRun boot = runCommand(std::string("boot ") + board + " --trace-folded " + folded);
    ASSERT_EQ(boot.status, 0) << boot.errors;
    std::ifstream in(folded);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<json> stored = jsonLines(text.str());
    EXPECT_TRUE(
        std::any_of(stored.begin(), stored.end(), [](const json& e) { return e.value("name", "") == "again"; }));
    EXPECT_EQ(runCommand("trace " + folded).output, runCommand(std::string("boot ") + board + " --trace -").output);
    EXPECT_EQ(runCommand("trace " + folded + " --filter space=sideband").output,
              runCommand(std::string("boot ") + board + " --trace - --filter space=sideband").output);
  }
  std::filesystem::remove(folded);
}

// A trace that would pass the line limit is refused with the ways to a smaller one; a
// filter that selects few enough lines writes it.
TEST(TraceOutput, ATraceTooLongToReadIsRefusedWithTheWayOut) {
  std::string trace = (std::filesystem::temp_directory_path() / ("peiboard-long-" + std::to_string(getpid()))).string();
  std::filesystem::remove(trace);
  // A battery that charges slowly: the gate waits for minutes of virtual time.
  std::string slow = "boot low-battery-charging --set battery.charge_mv_per_s=2 --trace " + trace;
  CommandRun refused = runCommand(slow);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.errors.starts_with("peiboard: " + trace + ": ")) << refused.errors;
  EXPECT_NE(refused.errors.find("lines, more than the 1,000,000"), std::string::npos) << refused.errors;
  EXPECT_NE(refused.errors.find("--filter"), std::string::npos);
  EXPECT_NE(refused.errors.find("--trace-folded"), std::string::npos);
  EXPECT_EQ(refused.output, "");
  EXPECT_FALSE(std::filesystem::exists(trace));
  CommandRun filtered = runCommand(slow + " --filter space=i2c");
  EXPECT_EQ(filtered.status, 0) << filtered.errors;
  EXPECT_TRUE(std::filesystem::exists(trace));
  std::filesystem::remove(trace);
}

// A folded trace that is not one is refused with exit status 2, its line and what is
// wrong with it: a misspelt key or "again", or a key given twice, is never left unread.
TEST(TraceOutput, AMalformedFoldedTraceIsRefusedWithItsLine) {
  const std::string first = R"({"t_ns":0,"space":"mmio","addr":4096,"value":1,"dir":"r","width":32})";
  const std::string accessKeys =
      "t_ns, space, addr, value, dir, width, name, count, last_read_ns, tsc_hz, pci, bus, device, register, ack, "
      "port, opcode, byte_enables, service, status, detail, n";
  struct Case {
    std::string second;
    std::string message;
  };
  const Case cases[] = {
      {"not json", "2: [json.exception.parse_error"},
      {R"({"t_ns":5,"space":"isa","addr":0,"value":0})", "2: unknown space 'isa'"},
      {R"({"t_ns":5,"space":"mmio","value":0})", "2: no \"addr\""},
      {R"({"t_ns":5,"space":"mmio","addr":-1,"value":0})", "2: \"addr\" is not a number from 0"},
      {R"({"t_ns":5,"space":"msr","addr":0,"value":"0xZZ"})", "2: \"value\" is not a hex number"},
      {R"({"t_ns":5,"space":"bench","addr":0,"value":1,"name":"again","from":1,"entries":1,"count":2})",
       "2: the run it repeats does not lie before it"},
      {R"({"t_ns":5,"space":"bench","addr":0,"value":1,"name":"again","from":0,"entries":1,"count":2})",
       "2: no \"period_ns\""},
      {R"({"t_ns":5,"space":"mmio","addr":0,"value":0,"count":0})", "2: \"count\" is 0"},
      {R"({"t_ns":5,"space":"mmio","addr":0,"value":0,"n":"2"})", "2: \"n\" is not a number from 0"},
      {R"({"t_ns":5,"space":"bench","addr":0,"value":1,"name":"agian","from":0,"entries":1,"count":1})",
       "2: \"from\" belongs to an \"again\" line, but this line's name is \"agian\" (did you mean 'again'?)\n"},
      {R"({"t_ns":5,"space":"bench","addr":0,"value":1,"from":0,"entries":1,"count":1})",
       "2: \"from\" belongs to an \"again\" line, but this line's name is missing\n"},
      {R"({"t_ns":5,"space":"mmio","adr":0,"value":0})",
       "2: unknown key \"adr\" in an access (did you mean 'addr'?); known: " + accessKeys + "\n"},
      {R"({"t_ns":5,"space":"bench","addr":0,"value":1,"name":"again","from":0,"entries":1,"count":1,"width":8})",
       "2: unknown key \"width\" in an \"again\" line; known: t_ns, space, addr, value, name, from, entries, count, "
       "period_ns\n"},
      {R"({"t_ns":5,"space":"io","addr":3324,"value":0,"pci":{"bus":0,"dev":0,"function":0,"register":0}})",
       "2: unknown key \"dev\" in \"pci\"; known: bus, device, function, register\n"},
      {R"({"t_ns":5,"space":"mmio","addr":0,"addr":4,"value":0})", "2: duplicate key \"addr\"\n"},
      {R"({"t_ns":5,"space":"io","addr":3324,"value":0,"pci":{"bus":0,"bus":1,"device":0,"function":0,"register":0}})",
       "2: duplicate key \"bus\"\n"},
  };
  std::string folded = (std::filesystem::temp_directory_path() / ("peiboard-bad-" + std::to_string(getpid()))).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    std::ofstream(folded) << first << "\n" << c.second << "\n";
    CommandRun run = runCommand("trace " + folded);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.errors.starts_with("peiboard: " + folded + ":" + c.message)) << run.errors;
    EXPECT_EQ(run.output, "");
  }
  std::filesystem::remove(folded);
}

// A 64-bit value is a hex string in the trace and in the report, as the processor
// holds it; the text and the JSON name every space alike.
TEST(TraceOutput, WideValuesAreHexStringsAndSpacesHaveOneName) {
  sim::Machine machine(sim::defaultBoard());
  sim::BootResult result = sim::runBoot(machine);
  std::ostringstream report;
  sim::writeJsonReport(report, machine, result);
  json mtrr = json::parse(report.str())["mtrr"];
  const uint32_t fixed[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
  for (size_t i = 0; i < std::size(fixed); i++) {
    EXPECT_EQ(mtrr["fixed"][i], sim::hex(machine.cpu().msrs.at(fixed[i]))) << i;
  }
  EXPECT_EQ(mtrr["def_type"], sim::hex(machine.cpu().msrs.at(0x2FF)));

  // An MSR write of a value past 2^53 keeps every bit.
  sim::TraceEntry write{0, sim::Space::Msr, true, 8, 0x250, 0x0606060606060606, nullptr, sim::kNoPciAddress, 0, {}};
  std::ostringstream line;
  sim::writeExpandedTrace(line, {write}, {});
  EXPECT_EQ(json::parse(line.str())["value"], "0x606060606060606");
  std::istringstream back(line.str());
  EXPECT_EQ(sim::readFoldedTrace(back, "line").at(0).value, 0x0606060606060606u);

  const sim::Space spaces[] = {
      sim::Space::Mmio,       sim::Space::Io,          sim::Space::Msr,    sim::Space::ControlRegister,
      sim::Space::Cpuid,      sim::Space::Instruction, sim::Space::Memory, sim::Space::I2c,
      sim::Space::MessageBus, sim::Space::Service,     sim::Space::Bench};
  const char* const names[] = {"mmio", "io", "msr", "cr", "cpu", "cpu", "mem", "i2c", "sideband", "pei", "bench"};
  for (size_t i = 0; i < std::size(spaces); i++) {
    sim::TraceEntry e{1000, spaces[i], false, 0, 0, 0, "X", sim::kNoPciAddress, 0, {}};
    std::ostringstream json;
    sim::writeFoldedTrace(json, {e});
    EXPECT_EQ(nlohmann::json::parse(json.str())["space"], names[i]);
    EXPECT_NE(sim::formatEntry(e).find(std::string("  ") + names[i] + " "), std::string::npos) << sim::formatEntry(e);
  }
}

}  // namespace
