#include "support/BenchTest.h"

#include <cstring>
#include <sstream>

#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "trace/TracePrinting.h"

namespace bench_test {

namespace {

bool matches(const Access& expected, const sim::TraceEntry& entry) {
  return entry.space == expected.space && entry.write == expected.write && entry.address == expected.address &&
         (!expected.value || *expected.value == entry.value) && (!expected.width || *expected.width == entry.width);
}

std::string describe(const Access& a) {
  std::ostringstream text;
  text << sim::spaceName(a.space) << (a.write ? " write " : " read ") << std::hex << "0x" << a.address;
  if (a.width) {
    // std::hex stays in force on the stream, so the width switches back to decimal; as a bare
    // uint8_t it would print as a character.
    text << std::dec << " width " << int{*a.width};
  }
  if (a.value) {
    text << std::hex << " value 0x" << *a.value;
  }
  return text.str();
}

// The frequency the HOB of countDelaysInTicks gives: one tick per microsecond.
constexpr uint64_t kDelayTicksPerSecond = 1'000'000;

// The TSC of countDelaysInTicks at a time: ticks since time 0, rounded down.
uint64_t delayTickAt(uint64_t timeNs) { return timeNs * kDelayTscHz / sim::kNanosecondsPerSecond; }

bool isSpin(const sim::TraceEntry& e) { return e.space == sim::Space::Instruction && e.name == sim::kSpinName; }

}  // namespace

std::optional<TracedDelay> delayAt(const std::vector<sim::TraceEntry>& entries, size_t first) {
  if (first >= entries.size() || !isSpin(entries[first])) {
    return std::nullopt;
  }
  size_t end = first + 1;
  size_t lastSpin = first;
  // Bus and bench entries do not end the delay, but an entry of another space, such as a service
  // call, does.
  while (end < entries.size() &&
         (isSpin(entries[end]) || entries[end].space == sim::Space::I2c || entries[end].space == sim::Space::Bench)) {
    if (isSpin(entries[end])) {
      lastSpin = end;
    }
    end++;
  }
  // The first spin began with the read that set the target; the last one ended on the
  // read one tick past it.
  uint64_t start = delayTickAt(entries[first].timeNs);
  uint64_t last = entries[lastSpin].value;
  // With 2 us ticks, a 10 us delay begun at 5000 ns starts in tick 2 and ends on reading 13: 13 -
  // 2 - 1 = 10. The check keeps the unsigned subtraction from wrapping.
  return TracedDelay{last > start ? last - start - 1 : 0, end};
}

void BenchTest::countDelaysInTicks() {
  machine_->cpu().tsc = sim::Counter(kDelayTscHz);
  // The HOB as an earlier module leaves it: the GUID, then the frequency.
  void* hob = nullptr;
  // The 0x20 bytes are an 8-byte header, the 16-byte GUID at 0x08 and the 8-byte frequency at
  // 0x18. A failed assertion leaves this function before the mark moves, but the calling test goes
  // on.
  ASSERT_EQ(machine_->pei().createHob(published::EFI_HOB_TYPE_GUID_EXTENSION, 0x20, &hob), published::EFI_SUCCESS);
  auto* bytes = static_cast<uint8_t*>(hob);
  std::memcpy(bytes + 0x08, &published::kTscFrequencyHob, sizeof published::kTscFrequencyHob);
  std::memcpy(bytes + 0x18, &kDelayTicksPerSecond, sizeof kDelayTicksPerSecond);
  mark();
}

std::vector<sim::TraceEntry> BenchTest::accessesSinceMark(sim::Space space) const {
  std::vector<sim::TraceEntry> found = accessesSinceMark();
  std::erase_if(found, [&](const sim::TraceEntry& e) { return e.space != space; });
  return found;
}

std::vector<sim::TraceEntry> BenchTest::writesSinceMark(sim::Space space) const {
  std::vector<sim::TraceEntry> found = accessesSinceMark(space);
  std::erase_if(found, [](const sim::TraceEntry& e) { return !e.write; });
  return found;
}

std::vector<sim::TraceEntry> BenchTest::serviceCallsSinceMark(const char* name) const {
  std::vector<sim::TraceEntry> calls = accessesSinceMark(sim::Space::Service);
  std::erase_if(calls, [&](const sim::TraceEntry& e) { return std::strcmp(e.name, name) != 0; });
  return calls;
}

::testing::AssertionResult BenchTest::inOrder(const std::vector<Access>& expected) const {
  size_t next = 0;
  for (const sim::TraceEntry& e : accessesSinceMark()) {
    // Each entry can satisfy one expected access at most, so a repeated one needs as many entries.
    // For A, B the trace A, C, B passes; B, A stops with `next` at 1 and reports B.
    if (next < expected.size() && matches(expected[next], e)) {
      next++;
    }
  }
  if (next == expected.size()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "expected access #" << next << " (" << describe(expected[next])
                                       << ") not found in order; trace since the mark:\n"
                                       << lastAccesses(machine_->trace().size() - mark_);
}

std::string BenchTest::lastAccesses(size_t count) const {
  std::ostringstream text;
  size_t entries = machine_->trace().size();
  // `count` is in stored entries, where a folded loop takes few: of 30 entries, 12 start at 18; of
  // 5, at 0.
  sim::printTrace(text, machine_->trace(), entries > count ? entries - count : 0);
  return text.str();
}

}  // namespace bench_test
