// The fixture of every bench test: a fresh machine per test from a board description,
// and helpers to look at what the module did.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/Board.h"
#include "context/Memory.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"

namespace bench_test {

// One access a test expects in the trace. Unset fields match anything.
struct Access {
  sim::Space space;
  bool write;
  uint32_t address;
  std::optional<uint64_t> value = std::nullopt;
  std::optional<uint8_t> width = std::nullopt;
};

inline Access mmioWrite(uint32_t address, uint64_t value, uint8_t width) {
  return {sim::Space::Mmio, true, address, value, width};
}
inline Access mmioRead(uint32_t address, uint8_t width) { return {sim::Space::Mmio, false, address, {}, width}; }
inline Access ioWrite(uint32_t port, uint64_t value, uint8_t width) {
  return {sim::Space::Io, true, port, value, width};
}
inline Access ioRead(uint32_t port, uint8_t width) { return {sim::Space::Io, false, port, {}, width}; }

// The counter of countDelaysInTicks.
constexpr uint64_t kDelayTscHz = 500'000;

// One delay of the module: the spins of its wait loop from entry `first` on, with what
// the buses and the bench recorded in the meantime (a transfer that ended inside a
// wait cuts its spin in two). `microseconds` is what the delay asked for, read off the
// counter of countDelaysInTicks; `end` is the entry after the delay.
struct TracedDelay {
  uint64_t microseconds;
  size_t end;
};
// The delay that begins at entry `first`, if a spin is there.
std::optional<TracedDelay> delayAt(const std::vector<sim::TraceEntry>& entries, size_t first);
// How tables write a delay: "wait 50 us".
inline std::string waitLine(uint64_t microseconds) { return "wait " + std::to_string(microseconds) + " us"; }

class BenchTest : public ::testing::Test {
 protected:
  // Builds the machine; a test may change the board first.
  sim::Machine& boot(const std::function<void(sim::Board&)>& describe = {}) {
    sim::Board board = sim::defaultBoard();
    board.name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (describe) {
      describe(board);
    }
    machine_.reset();
    machine_ = std::make_unique<sim::Machine>(board);
    mark();
    return *machine_;
  }

  sim::Machine& machine() { return *machine_; }

  // Runs module code; a power-off, reset, halt or hang that the test did not expect
  // fails it with the outcome and the last accesses.
  template <typename Body>
  auto run(Body&& body) {
    try {
      return body();
    } catch (const sim::BootStop& stop) {
      ADD_FAILURE() << "unexpected outcome " << sim::outcomeName(stop.outcome) << ": " << stop.detail << "\n"
                    << lastAccesses();
      throw;
    }
  }

  // Runs module code that must end the boot; returns how it ended.
  template <typename Body>
  std::optional<sim::BootStop> runUntilStop(Body&& body) {
    try {
      body();
    } catch (const sim::BootStop& stop) {
      return stop;
    }
    return std::nullopt;
  }

  // Trace entries from here on are what the test looks at; nothing after the mark
  // folds into what came before it.
  void mark() { mark_ = machine_->trace().barrier(); }
  // Since the mark, access by access: what the trace folded (identical accesses, the
  // passes of a poll loop) counted one by one.
  std::vector<sim::TraceEntry> accessesSinceMark() const { return machine_->trace().expand(mark_); }
  std::vector<sim::TraceEntry> accessesSinceMark(sim::Space space) const;
  std::vector<sim::TraceEntry> writesSinceMark(sim::Space space) const;
  // The calls of one PEI service or PPI operation since the mark ("Stall", "AllocatePool").
  std::vector<sim::TraceEntry> serviceCallsSinceMark(const char* name) const;

  // The expected accesses appear in this order since the mark, others may lie between.
  ::testing::AssertionResult inOrder(const std::vector<Access>& expected) const;
  std::string lastAccesses(size_t count = 12) const;

  EFI_STATUS locate(const EFI_GUID& guid, void** ppi, EFI_PEI_PPI_DESCRIPTOR** descriptor = nullptr) {
    return machine_->pei().locatePpi(&guid, 0, descriptor, ppi);
  }

  // From here on the trace shows each delay's length in whole microseconds (delayAt):
  // the TSC runs at kDelayTscHz, and a TSC_FREQUENCY_HOB, there before the delay
  // service would measure, tells the module 1,000,000 ticks a second. A microsecond
  // asked for is then one tick, and a tick (2 us) outlasts a pass of the wait loop
  // (an RDTSC and a PAUSE quantum), so the loop reads every tick: a delay of n us ends
  // at the first read of its start tick + n + 1, wherever in a tick it began. The
  // module's delays last twice as long on the bench's clock, and the trace stops
  // folding repeated runs. Before the module's first delay.
  void countDelaysInTicks();

 private:
  std::unique_ptr<sim::Machine> machine_;
  size_t mark_ = 0;
};

}  // namespace bench_test
