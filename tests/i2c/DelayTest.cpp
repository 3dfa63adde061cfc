#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "Delay.h"
#include "PeiSupport.h"
#include "pi/PublishedGuids.h"
#include "report/Report.h"
#include "support/AccessSequence.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

// The measurement may end up to one pass of its polling loop (a PM-timer read and a
// PAUSE quantum) after the 3579 ticks (999.85 us) it waits for: its relative error.
constexpr double kMeasurementPass = (sim::cost::kIoPort + sim::cost::kPause) / 999'850.0;

class Delay : public BenchTest {
 protected:
  size_t tscHobs() {
    size_t count = 0;
    for (const sim::DecodedHob& hob : sim::decodeHobList(machine())) {
      count += hob.summary.find("TSC_FREQUENCY_HOB") != std::string::npos;
    }
    return count;
  }
  uint64_t storedFrequency() {
    void* hob = run([] { return FindFirstGuidHob(&published::kTscFrequencyHob); });
    uint64_t frequency = 0;
    std::memcpy(&frequency, GuidHobData(hob), sizeof frequency);
    return frequency;
  }
};

TEST_F(Delay, TheFirstDelayMeasuresOnceAndLeavesOneHob) {
  boot();
  uint64_t start = machine().clock().now();
  EXPECT_EQ(run([] { return DelayMicroseconds(100); }), 100u);
  uint64_t first = machine().clock().now() - start;
  // About a millisecond of measurement on top of the 100 us asked.
  EXPECT_GE(first, 100'000u + 999'800u);
  EXPECT_LT(first, 100'000u + 1'010'000u);
  EXPECT_EQ(tscHobs(), 1u);
  // 3579 PM-timer ticks of a 1.6 GHz counter, times 1000, within what the polling of
  // the timer adds (a port read and a pause per pass).
  EXPECT_NEAR(static_cast<double>(storedFrequency()), 1.6e9, 1.6e9 * kMeasurementPass);

  start = machine().clock().now();
  run([] { return DelayMicroseconds(100); });
  uint64_t second = machine().clock().now() - start;
  // Later delays find the HOB: no second measurement and no second HOB. The wait ends
  // within one PAUSE quantum of the TSC target, after the HOB lookup.
  EXPECT_GE(second, 99'900u);
  EXPECT_LT(second, 100'000u + sim::cost::kPause + 1'000u);
  EXPECT_EQ(tscHobs(), 1u);
}

TEST_F(Delay, AZeroDelayStillWaitsForTheCounterToMove) {
  boot();
  run([] { return GetTscFrequency(); });
  mark();
  uint64_t before = run([] { return ReadTsc(); });
  run([] { return WaitTscTicks(0), 0; });
  uint64_t after = run([] { return ReadTsc(); });
  EXPECT_GT(after, before + 1);
}

TEST_F(Delay, LongDelaysAtHighFrequenciesDoNotOverflow) {
  // 50 ms at 4 GHz is 2e11 ticks x 50000: a product far beyond 32 bits; 2 s makes the
  // high half of the product (8e15) larger than the divisor, so its quotient counts.
  for (uint32_t us : {50'000u, 2'000'000u}) {
    SCOPED_TRACE(testing::Message() << us << " us");
    boot([](sim::Board& b) { b.tscHz = 4'000'000'000; });
    // The counter's exact frequency, not a measurement of it.
    uint64_t frequency = 4'000'000'000;
    run([&] { return AddGuidDataHob(&published::kTscFrequencyHob, &frequency, sizeof frequency); });
    uint64_t start = machine().clock().now();
    run([&] { return DelayMicroseconds(us); });
    // The whole delay, ending within one PAUSE quantum (and the HOB lookup) of it.
    uint64_t waited = machine().clock().now() - start;
    EXPECT_GE(waited, uint64_t{us} * 1000);
    EXPECT_LT(waited, uint64_t{us} * 1000 + 2'000);
  }
}

TEST_F(Delay, AnExistingHobIsUsedAsItStands) {
  // 1 MHz: a microsecond is one tick, and a tick lasts longer than a pass of the wait.
  boot([](sim::Board& b) { b.tscHz = 1'000'000; });
  uint64_t frequency = 1'000'000;
  run([&] { return AddGuidDataHob(&published::kTscFrequencyHob, &frequency, sizeof frequency); });
  EXPECT_EQ(run([] { return GetTscFrequency(); }), 1'000'000u);
  // No measurement: the PM timer is never read.
  EXPECT_TRUE(accessesSinceMark(sim::Space::Io).empty());

  // The wait of n ticks ends at the first read past the start plus n: n + 1 ticks on.
  struct Case {
    const char* what;
    std::function<void()> wait;
    uint64_t ticks;
  };
  const Case cases[] = {
      {"WaitTscTicks(0)", [] { WaitTscTicks(0); }, 1},
      {"DelayMicroseconds(1)", [] { DelayMicroseconds(1); }, 2},
      {"DelayMicroseconds(2)", [] { DelayMicroseconds(2); }, 3},
      {"DelayMicroseconds(3)", [] { DelayMicroseconds(3); }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Started early in a tick, so that the first pass reads the start tick again.
    machine().spend(1000 - machine().clock().now() % 1000 + 100);
    run([&] { return c.wait(), 0; });
    // The wait's own record: when it first read the counter, and the last value read.
    const sim::TraceEntry& spin = machine().trace().entries().back();
    ASSERT_EQ(spin.name, sim::kSpinName);
    EXPECT_EQ(spin.value - spin.timeNs / 1000, c.ticks);
    // The first read, the pass that reads the start tick again, then a tick a pass:
    // each pass a PAUSE and a read.
    EXPECT_EQ(spin.repeat, 2 * c.ticks + 1);
  }
}

TEST_F(Delay, TheFirstOfTwoHobsGivesTheFrequency) {
  boot([](sim::Board& b) { b.tscHz = 1'000'000; });
  const EFI_GUID tscFrequencyHob = {0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87}};
  const uint64_t first = 1'000'000;
  const uint64_t second = 2'000'000;
  run([&] { return AddGuidDataHob(&tscFrequencyHob, &first, sizeof first); });
  run([&] { return AddGuidDataHob(&tscFrequencyHob, &second, sizeof second); });
  mark();
  // The first HOB's value: no measurement, no third HOB.
  EXPECT_EQ(run([] { return GetTscFrequency(); }), first);
  EXPECT_TRUE(accessesSinceMark(sim::Space::Io).empty());
  EXPECT_EQ(tscHobs(), 2u);
  // A delay of 10 us waits 10 ticks of the first frequency (ends at the first read past
  // them), not 20 of the second.
  run([] { return DelayMicroseconds(10); });
  const sim::TraceEntry& spin = machine().trace().entries().back();
  ASSERT_EQ(spin.name, sim::kSpinName);
  uint64_t startTick = spin.timeNs / 1000;
  EXPECT_GE(spin.value, startTick + 11);
  EXPECT_LE(spin.value, startTick + 12);
}

// The measurement ends on the first PM-timer read past start + 3579. A read of the
// timer that takes 625 ns spaces the polls 1625 ns (5.8 ticks) apart; where the timer's
// ticks fall against them (how long it had run at power-on) decides which ticks are
// read: one phase lands a poll on start + 3580 exactly, the first past the bound, the
// other on start + 3579, the bound itself, which is not past it.
struct BoundCase {
  const char* name;
  uint64_t timerRunNs;
  uint32_t lastTick;      // the read that ends the measurement, from the start read
  uint32_t previousTick;  // the poll before it
  size_t polls;           // PM-timer reads after the start read
  uint64_t frequency;     // TSC_FREQUENCY_HOB: the TSC ticks from start to end, times 1000
};

const BoundCase kBoundCases[] = {
    {"APollOnTheFirstTickPastTheBoundEndsIt", 180, 3580, 3574, 616, 1'600'032'000},
    {"APollOnTheBoundGoesOn", 50, 3585, 3579, 617, 1'602'632'000},
};

class MeasurementBound : public Delay, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(MeasurementBound, EndsOnTheFirstReadPast3579Ticks) {
  const BoundCase& c = GetParam();
  boot([&](sim::Board& b) {
    b.pmTimerReadNs = 625;
    b.pmTimerRunNs = c.timerRunNs;
  });
  run([] { return GetTscFrequency(); });

  // After the HOB lookup, the ACPI block is enabled: one read of its base register,
  // then the start read of the timer, the TSC, and polls of the timer with a PAUSE
  // between each two, the TSC read once more after the last; then the HOB is created.
  std::vector<sim::TraceEntry> all = accessesSinceMark();
  auto bar = std::find_if(all.begin(), all.end(), [](const sim::TraceEntry& e) { return e.space == sim::Space::Mmio; });
  ASSERT_NE(bar, all.end());
  all.erase(all.begin(), bar);
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0].address, 0xE00F8040u);
  EXPECT_EQ(all[0].width, 1u);
  ASSERT_EQ(all[1].space, sim::Space::Io);
  ASSERT_EQ(all[1].address, 0x408u);
  uint32_t start = static_cast<uint32_t>(all[1].value);
  std::vector<uint32_t> polls;
  size_t i = 2;
  auto isTimerRead = [](const sim::TraceEntry& e) { return e.space == sim::Space::Io && e.address == 0x408; };
  for (; i + 1 < all.size() && all[i].name == sim::kSpinName && isTimerRead(all[i + 1]); i += 2) {
    polls.push_back((static_cast<uint32_t>(all[i + 1].value) - start) & 0xFFFFFF);
  }
  ASSERT_LT(i, all.size());
  EXPECT_EQ(all[i].name, sim::kSpinName);
  EXPECT_TRUE(std::none_of(all.begin() + i, all.end(), isTimerRead));
  EXPECT_EQ(serviceCallsSinceMark("CreateHob").size(), 1u);

  ASSERT_EQ(polls.size(), c.polls);
  EXPECT_EQ(polls.back(), c.lastTick);
  EXPECT_EQ(polls[polls.size() - 2], c.previousTick);
  for (size_t p = 0; p + 1 < polls.size(); p++) {
    EXPECT_LE(polls[p], 3579u) << "poll " << p;
  }
  // What later modules see of the measurement: one poll more or less moves it by
  // 1625 ns of a 1.6 GHz TSC, 2.6 MHz.
  EXPECT_EQ(storedFrequency(), c.frequency);
  EXPECT_EQ(tscHobs(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MeasurementBound, ::testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

class TscMeasurement : public BenchTest {};

TEST_F(TscMeasurement, EnablesTheAcpiBlockOnlyWhenItIsOff) {
  struct Case {
    uint16_t bar;
    bool written;
  };
  // Bit 1 of the ACPI I/O base register of 0:31.0 decides; bit 0 does not.
  const Case cases[] = {{0x0400, true}, {0x0401, true}, {0x0402, false}, {0x0403, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "ACPI I/O base 0x" << c.bar);
    boot([&](sim::Board& b) { b.acpiIoBar = c.bar; });
    run([] { return MeasureTscFrequency(); });
    // The register's low byte read; when disabled, 0x0402 written before the timer is
    // read; then the timer's start.
    std::vector<Access> expected = {mmioRead(0xE00F8040, 1)};
    if (c.written) {
      expected.push_back(mmioWrite(0xE00F8040, 0x0402, 2));
    }
    expected.push_back(ioRead(0x408, 4));
    std::vector<sim::TraceEntry> accesses = inSpaces(accessesSinceMark(), {sim::Space::Mmio, sim::Space::Io});
    accesses.resize(std::min(accesses.size(), expected.size()));
    EXPECT_TRUE(sameAccesses(accesses, accessLines(expected)));
    // No other write to the register.
    size_t writes = 0;
    for (const sim::TraceEntry& e : writesSinceMark(sim::Space::Mmio)) {
      writes += e.address == 0xE00F8040u;
    }
    EXPECT_EQ(writes, c.written ? 1u : 0u);
  }
}

TEST_F(TscMeasurement, WaitsTheFullIntervalAcrossTheWrapOfThePmTimer) {
  boot();
  // Just below the wrap of the 24-bit counter.
  uint64_t wrapNs = 0x1000000ull * 1'000'000'000 / 3'579'545;
  machine().spend(wrapNs - 200'000);
  mark();
  uint64_t frequency = run([] { return MeasureTscFrequency(); });
  EXPECT_NEAR(static_cast<double>(frequency), 1.6e9, 1.6e9 * kMeasurementPass);

  // The start, then polls, a PAUSE between each two, until the first read past
  // start + 3579 in 24-bit arithmetic.
  std::vector<uint32_t> timer;
  size_t pausesSinceLastRead = 0;
  for (const sim::TraceEntry& e : accessesSinceMark()) {
    if (e.space == sim::Space::Io && !e.write && e.address == 0x408) {
      if (timer.size() >= 2) {
        EXPECT_EQ(pausesSinceLastRead, 1u) << "before poll " << timer.size();
      }
      timer.push_back(static_cast<uint32_t>(e.value));
      pausesSinceLastRead = 0;
    } else if (e.space == sim::Space::Instruction && e.name == sim::kSpinName) {
      pausesSinceLastRead++;
    }
  }
  ASSERT_GE(timer.size(), 3u);
  EXPECT_LT(timer.back(), timer.front());  // across the wrap
  EXPECT_GE((timer.back() - timer.front()) & 0xFFFFFF, 3580u);
  EXPECT_LE((timer[timer.size() - 2] - timer.front()) & 0xFFFFFF, 3579u);
}

}  // namespace
