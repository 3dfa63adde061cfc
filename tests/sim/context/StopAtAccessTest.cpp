// The stop at an access of the trace (Context::stopAtAccess), which `boot --stop-at N`
// and a debugger use: it is reached once, just before access N enters the trace,
// counted from 1 as `peiboard diff` counts them, and it changes nothing of the boot.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/BoardFile.h"
#include "context/Context.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "trace/TracePrinting.h"

namespace {

sim::Board libraryBoard(const std::string& name) {
  return sim::loadBoardFile(std::string(PEIBOARD_BOARDS_DIR) + "/" + name + ".toml");
}

// Every access of the trace one by one, as `peiboard diff` numbers them, each as the
// line `shown` makes of it.
std::vector<std::string> accesses(const sim::Trace& trace, std::string (*shown)(const sim::TraceEntry&)) {
  std::vector<std::string> lines;
  sim::Trace::Reader reader(trace.entries());
  while (const sim::TraceEntry* entry = reader.next()) {
    lines.push_back(shown(*entry));
  }
  return lines;
}

// Every field, with the time.
std::string wholeAccess(const sim::TraceEntry& entry) {
  return std::to_string(entry.timeNs) + " " + sim::formatEntry(entry);
}

// What an access is before it ends: the register a write reached and a service call's
// status are filled in afterwards.
std::string startedAccess(const sim::TraceEntry& entry) {
  return std::to_string(entry.timeNs) + " " + sim::spaceName(entry.space) + (entry.write ? " W " : " R ") +
         std::to_string(entry.address) + " " + std::to_string(entry.width);
}

// Where the table stops a board's boot.
enum class Position { First, Middle, InsideRepeatedRun, Last };

// The access number of the position in a boot that made `total` accesses, the machine
// `built` of them as it was built (the other modules' PPIs): the first access after
// those; the second access of the first pass an "again" entry stands for.
uint64_t accessAt(Position position, const sim::Trace& trace, uint64_t built, uint64_t total) {
  switch (position) {
    case Position::First: return built + 1;
    case Position::Middle: return total / 2;
    case Position::Last: return total;
    case Position::InsideRepeatedRun: break;
  }
  const std::vector<sim::TraceEntry>& entries = trace.entries();
  for (size_t i = 0; i < entries.size(); i++) {
    if (sim::isAgain(entries[i])) {
      return total - trace.expand(i).size() + 2;
    }
  }
  ADD_FAILURE() << "the boot has no repeated run";
  return 1;
}

struct StopCase {
  const char* board;
  Position position;
};

class StopAtAccess : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopAtAccess, IsReachedOnceJustBeforeTheAccessAndChangesNothing) {
  std::vector<std::string> plain, started;
  uint64_t number = 0;
  {
    sim::Machine machine(libraryBoard(GetParam().board));
    uint64_t built = accesses(machine.trace(), startedAccess).size();
    sim::runBoot(machine);
    plain = accesses(machine.trace(), wholeAccess);
    started = accesses(machine.trace(), startedAccess);
    number = accessAt(GetParam().position, machine.trace(), built, plain.size());
  }
  sim::Machine machine(libraryBoard(GetParam().board));
  std::vector<std::vector<std::string>> seen;
  machine.context().stopAtAccess(number, [&] { seen.push_back(accesses(machine.trace(), startedAccess)); });
  sim::runBoot(machine);

  // Reached once, with the N - 1 accesses before it in the trace and access N not yet.
  ASSERT_EQ(seen.size(), 1u) << "access " << number;
  std::vector<std::string> before(started.begin(), started.begin() + static_cast<ptrdiff_t>(number - 1));
  EXPECT_EQ(seen[0], before) << "access " << number;
  // The boot goes on as it would have without the stop.
  EXPECT_EQ(accesses(machine.trace(), wholeAccess), plain);
}

INSTANTIATE_TEST_SUITE_P(
    LibraryBoards, StopAtAccess,
    ::testing::Values(StopCase{"default", Position::First}, StopCase{"default", Position::Middle},
                      StopCase{"default", Position::InsideRepeatedRun}, StopCase{"default", Position::Last},
                      StopCase{"low-battery-charging", Position::InsideRepeatedRun},
                      StopCase{"low-battery-charging", Position::Last}, StopCase{"power-button", Position::Last},
                      StopCase{"sideband-sequences", Position::Middle}, StopCase{"pmic-type6", Position::Middle}));

// An access already made cannot be stopped at: the machine makes some as it is built.
TEST(StopAtAccessRefusal, AnAccessAlreadyInTheTrace) {
  sim::Machine machine(libraryBoard("default"));
  uint64_t built = accesses(machine.trace(), startedAccess).size();
  EXPECT_THROW(machine.context().stopAtAccess(built, [] {}), sim::BenchError);
  EXPECT_NO_THROW(machine.context().stopAtAccess(built + 1, [] {}));
}

// A write nothing decodes enters the trace twice (opened for the device, then recorded
// as undecoded): it is one access, and the stop after it is reached at the next one.
TEST(StopAtAccessUndecoded, AWriteNothingDecodesCountsOnce) {
  sim::Board board = sim::defaultBoard();
  board.strict = false;
  sim::Machine machine(board);
  uint64_t built = machine.trace().accessCount();
  std::vector<uint64_t> seen;
  machine.context().stopAtAccess(built + 2, [&] { seen.push_back(accesses(machine.trace(), startedAccess).size()); });
  machine.context().ioWrite(0x80, 1, 0x55);
  EXPECT_TRUE(seen.empty());
  machine.context().ioWrite(0x80, 1, 0x56);
  EXPECT_EQ(seen, std::vector<uint64_t>{built + 1});
}

}  // namespace
