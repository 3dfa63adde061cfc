#include <cstring>

#include "Delay.h"
#include "PeiSupport.h"
#include "pi/Guids.h"
#include "report/Report.h"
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
    void* hob = run([] { return FindFirstGuidHob(&gTscFrequencyHobGuid); });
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
  boot([](sim::Board& b) { b.tscHz = 4'000'000'000; });
  run([] { return GetTscFrequency(); });
  uint64_t start = machine().clock().now();
  run([] { return DelayMicroseconds(50'000); });
  // 50 ms at 4 GHz is 2e11 ticks x 50000: a product far beyond 32 bits.
  EXPECT_NEAR(static_cast<double>(machine().clock().now() - start), 50e6, 50e6 * 1e-3);
}

TEST_F(Delay, AnExistingHobIsUsedAsItStands) {
  boot();
  uint64_t frequency = 1'000'000;  // 1 MHz: a microsecond is one tick
  run([&] { return AddGuidDataHob(&gTscFrequencyHobGuid, &frequency, sizeof frequency); });
  EXPECT_EQ(run([] { return GetTscFrequency(); }), 1'000'000u);
  // No measurement: the PM timer is never read.
  EXPECT_TRUE(accessesSinceMark(sim::Space::Io).empty());
}

class TscMeasurement : public BenchTest {};

TEST_F(TscMeasurement, EnablesTheAcpiBlockOnlyWhenItIsOff) {
  // Disabled: the register gets 0x0402 before the timer is read.
  boot([](sim::Board& b) { b.acpiIoBar = 0x0400; });
  run([] { return MeasureTscFrequency(); });
  EXPECT_TRUE(inOrder({mmioRead(0xE00F8040, 1), mmioWrite(0xE00F8040, 0x0402, 2), ioRead(0x408, 4)}));

  // Enabled: read, never written.
  boot();
  run([] { return MeasureTscFrequency(); });
  for (const sim::TraceEntry& e : writesSinceMark(sim::Space::Mmio)) {
    EXPECT_NE(e.address, 0xE00F8040u);
  }
}

TEST_F(TscMeasurement, WaitsTheFullIntervalAcrossTheWrapOfThePmTimer) {
  boot();
  // Just below the wrap of the 24-bit counter.
  uint64_t wrapNs = 0x1000000ull * 1'000'000'000 / 3'579'545;
  machine().spend(wrapNs - 200'000);
  uint64_t frequency = run([] { return MeasureTscFrequency(); });
  EXPECT_NEAR(static_cast<double>(frequency), 1.6e9, 1.6e9 * kMeasurementPass);
}

}  // namespace
