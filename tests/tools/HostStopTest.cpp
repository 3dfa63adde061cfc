// `peiboard boot --stop-at N` and `--stop-on FILTER` in the host build: the boot ends
// just before access N (numbered as `peiboard diff` numbers them) with that access,
// the accesses before it and the host call stack that makes it; under gdb the process
// stops there with SIGTRAP and the module's frames on the stack.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Command.h"
#include "trace/TracePrinting.h"

namespace {

using bench_test::runCommand;

// A plain boot of the board, read back from its folded trace: every access one by one
// as the trace prints it, and where a stop may land.
struct PlainBoot {
  std::vector<std::string> accesses;
  uint64_t firstOfTheBoot;     // after those the bench made as it built the machine
  uint64_t insideRepeatedRun;  // the second access of the first pass an "again" entry stands for
};

std::vector<std::string> printed(const std::vector<sim::TraceEntry>& entries) {
  std::vector<std::string> lines;
  sim::Trace::Reader reader(entries);
  while (const sim::TraceEntry* entry = reader.next()) {
    lines.push_back(sim::formatEntry(*entry));
  }
  return lines;
}

PlainBoot plainBoot(const std::string& board) {
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("peiboard-hoststop-" + std::to_string(getpid()) + ".jsonl");
  EXPECT_EQ(runCommand("boot " + board + " --trace-folded " + file.string()).status, 0);
  std::ifstream in(file);
  std::vector<sim::TraceEntry> entries = sim::readFoldedTrace(in, file.string());
  std::filesystem::remove(file);
  PlainBoot boot{printed(entries), 0, 0};
  for (size_t i = 0; i < entries.size(); i++) {
    std::vector<sim::TraceEntry> head(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(i));
    if (boot.firstOfTheBoot == 0 && entries[i].space == sim::Space::Bench) {
      boot.firstOfTheBoot = printed(head).size() + 1;  // the flow's first step
    }
    if (sim::isAgain(entries[i])) {
      boot.insideRepeatedRun = printed(head).size() + 2;
      break;
    }
  }
  return boot;
}

// What the command printed of a stop.
struct PrintedStop {
  uint64_t access = 0;
  std::string line;
  std::vector<std::string> before;
  std::vector<std::string> callStack;  // "function+0xOFFSET", innermost first
};

PrintedStop printedStop(const std::string& output) {
  PrintedStop stop;
  std::istringstream in(output);
  std::string text;
  std::getline(in, text);
  std::sscanf(text.c_str(), "Stopped before access %llu:", reinterpret_cast<unsigned long long*>(&stop.access));
  std::getline(in, text);
  stop.line = text.substr(2);
  std::vector<std::string>* list = nullptr;
  while (std::getline(in, text)) {
    if (text == "The accesses before it:") {
      list = &stop.before;
    } else if (text == "The call stack, innermost first:") {
      list = &stop.callStack;
    } else if (list == &stop.before) {
      list->push_back(text.substr(2));
    } else if (list == &stop.callStack) {
      list->push_back(text.substr(text.find("  ", 2) + 2));
    }
  }
  return stop;
}

// The position of the first frame of `function`, or the stack's size.
size_t frameOf(const PrintedStop& stop, const std::string& function) {
  for (size_t i = 0; i < stop.callStack.size(); i++) {
    if (stop.callStack[i].starts_with(function + "+")) {
      return i;
    }
  }
  return stop.callStack.size();
}

enum class Position { FirstOfTheBoot, Middle, InsideRepeatedRun, Last };

struct StopCase {
  const char* board;
  Position position;
};

class HostStopAt : public ::testing::TestWithParam<StopCase> {};

TEST_P(HostStopAt, PrintsTheAccessTheAccessesBeforeItAndTheCallStack) {
  PlainBoot plain = plainBoot(GetParam().board);
  uint64_t total = plain.accesses.size();
  uint64_t number = GetParam().position == Position::FirstOfTheBoot      ? plain.firstOfTheBoot
                    : GetParam().position == Position::Middle            ? total / 2
                    : GetParam().position == Position::InsideRepeatedRun ? plain.insideRepeatedRun
                                                                         : total;
  ASSERT_GT(number, 0u);
  bench_test::CommandRun run =
      runCommand(std::string("boot ") + GetParam().board + " --stop-at " + std::to_string(number));
  ASSERT_EQ(run.status, 0) << run.errors;
  PrintedStop stop = printedStop(run.output);

  // The access about to happen is access N of the plain boot, and the eight before it
  // (fewer at the start) are accesses N-8..N-1.
  EXPECT_EQ(stop.access, number);
  EXPECT_EQ(stop.line, plain.accesses[number - 1]);
  uint64_t shown = std::min<uint64_t>(8, number - 1);
  std::vector<std::string> before(plain.accesses.begin() + static_cast<ptrdiff_t>(number - 1 - shown),
                                  plain.accesses.begin() + static_cast<ptrdiff_t>(number - 1));
  EXPECT_EQ(stop.before, before);
  // The call stack runs from the bench's side of the access out through the flow to main.
  ASSERT_FALSE(stop.callStack.empty());
  EXPECT_LT(frameOf(stop, "runBoot"), stop.callStack.size() - 1) << run.output;
  EXPECT_TRUE(stop.callStack.back().starts_with("main+")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    LibraryBoards, HostStopAt,
    ::testing::Values(StopCase{"default", Position::FirstOfTheBoot}, StopCase{"default", Position::Middle},
                      StopCase{"default", Position::InsideRepeatedRun}, StopCase{"default", Position::Last},
                      StopCase{"low-battery-charging", Position::InsideRepeatedRun},
                      StopCase{"power-button", Position::Last}, StopCase{"sideband-sequences", Position::Middle}));

// A register named by --stop-on: the stop names the access and the module function whose
// primitive makes it.
struct NamedStop {
  const char* arguments;
  const char* primitive;
  const char* function;  // of peim/
};

class HostStopOn : public ::testing::TestWithParam<NamedStop> {};

TEST_P(HostStopOn, NamesTheModuleFunctionThatMakesTheAccess) {
  bench_test::CommandRun run = runCommand(std::string("boot ") + GetParam().arguments);
  ASSERT_EQ(run.status, 0) << run.errors;
  PrintedStop stop = printedStop(run.output);
  EXPECT_NE(stop.line.find("PMC.FUNC_DISABLE"), std::string::npos) << stop.line;
  size_t primitive = frameOf(stop, GetParam().primitive);
  ASSERT_LT(primitive, stop.callStack.size()) << run.output;
  // Above it the module function, with at most the read-modify-write helpers of the
  // primitives between (MmioAnd32 calls MmioWrite32 where the compiler did not inline it).
  size_t function = frameOf(stop, GetParam().function);
  ASSERT_GT(function, primitive) << run.output;
  for (size_t frame = primitive + 1; frame < function; frame++) {
    EXPECT_TRUE(stop.callStack[frame].starts_with("Mmio")) << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(PmcFunctionDisable, HostStopOn,
                         ::testing::Values(
                             // The I2C controller reads which functions are disabled before it enables one.
                             NamedStop{"default --stop-on name=PMC.FUNC_DISABLE", "MmioRead32", "I2cEnableController"},
                             // With no engine device, the UMA negotiation disables its function.
                             NamedStop{"engine-absent --stop-on name=PMC.FUNC_DISABLE --stop-on dir=w", "MmioWrite32",
                                       "GetUmaSize"}));

// Under gdb the process stops at the access with SIGTRAP, the module's function on the
// stack, and goes on to the report when continued.
TEST(HostStopUnderGdb, TrapsWithTheModuleFrameAndContinuesToTheReport) {
  if (runCommand("--version", "gdb-multiarch").status != 0) {
    GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup.sh installs it)";
  }
  bench_test::CommandRun run =
      runCommand(std::string("--batch -nx -ex run -ex bt -ex continue --args ") + PEIBOARD_TOOL +
                     " boot engine-absent --stop-on name=PMC.FUNC_DISABLE --stop-on dir=w",
                 "gdb-multiarch");
  EXPECT_NE(run.output.find("Program received signal SIGTRAP"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" GetUmaSize () at "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Outcome: handoff"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Stopped before access"), std::string::npos) << run.output;
}

// Access 1 to 4 are the other modules' PPIs, installed as the bench builds the machine.
TEST(HostStopAtBenchAccess, IsRefused) {
  bench_test::CommandRun run = runCommand("boot default --stop-at 4");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.errors.find("access 4 is the bench's own, made as it built the machine: the boot's first is 5"),
            std::string::npos)
      << run.errors;
}

}  // namespace
