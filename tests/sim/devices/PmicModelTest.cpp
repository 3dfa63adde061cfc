#include "Pmic.h"
#include "pmic/PmicAccess.h"
#include "pmic/PmicFixture.h"

#include <tuple>
#include <vector>

namespace {

using namespace pmic_test;
using sim::PmicType;

// The bench's PMIC models and battery, as the module's operations rely on them.
class PmicModel : public PmicTest {};

constexpr uint64_t kMs = 1'000'000;

TEST_F(PmicModel, TheBatteryRisesWhileASourceOfCode1To5IsPluggedUpToFull) {
  for (uint8_t code = 0; code <= 7; code++) {
    SCOPED_TRACE(testing::Message() << "source code " << int{code});
    bootWith(PmicType::Type5, [&](sim::Board& b) {
      b.pmic.chargingSource = code;
      b.pmic.battery = {.millivolts = 4100, .fullMillivolts = 4200, .chargeMillivoltsPerSecond = 100};
    });
    bool charging = code >= 1 && code <= 5;
    machine().spend(500 * kMs);
    EXPECT_EQ(machine().pmic().batteryMillivolts(), charging ? 4150u : 4100u);
    // Charging stops at the full voltage.
    machine().spend(2000 * kMs);
    EXPECT_EQ(machine().pmic().batteryMillivolts(), charging ? 4200u : 4100u);
  }
}

TEST_F(PmicModel, BackDoorsChangeTheBatteryFromNowOn) {
  bootWith(PmicType::Type5, [](sim::Board& b) {
    b.pmic.battery = {.millivolts = 3200, .fullMillivolts = 4200, .chargeMillivoltsPerSecond = 100};
  });
  machine().spend(1000 * kMs);
  EXPECT_EQ(machine().pmic().batteryMillivolts(), 3200u);
  // Plugged in: it rises from the moment of plugging.
  uint64_t pluggedNs = machine().clock().now();
  machine().pmic().plugChargingSource(2);
  machine().spend(1000 * kMs);
  EXPECT_EQ(machine().pmic().batteryMillivolts(), 3300u);
  // A new voltage, still charging.
  uint64_t setNs = machine().clock().now();
  machine().pmic().setBatteryMillivolts(3000);
  machine().spend(500 * kMs);
  EXPECT_EQ(machine().pmic().batteryMillivolts(), 3050u);
  // Unplugged: it stays.
  uint64_t unpluggedNs = machine().clock().now();
  machine().pmic().plugChargingSource(0);
  machine().spend(1000 * kMs);
  EXPECT_EQ(machine().pmic().batteryMillivolts(), 3050u);

  // Its readings over that time: each change by a back door, and a millivolt more
  // every 10 ms while charging.
  std::vector<std::tuple<uint64_t, uint32_t, uint8_t>> expected = {{0, 3200, 0}, {pluggedNs, 3200, 2}};
  for (uint32_t rise = 1; rise < 100; rise++) {
    expected.emplace_back(pluggedNs + rise * 10 * kMs, 3200 + rise, 2);
  }
  expected.emplace_back(setNs, 3000, 2);
  for (uint32_t rise = 1; rise < 50; rise++) {
    expected.emplace_back(setNs + rise * 10 * kMs, 3000 + rise, 2);
  }
  expected.emplace_back(unpluggedNs, 3050, 0);
  std::vector<std::tuple<uint64_t, uint32_t, uint8_t>> readings;
  for (const sim::Battery::Reading& r : machine().pmic().battery().readings(machine().clock().now())) {
    readings.emplace_back(r.timeNs, r.millivolts, r.source);
  }
  EXPECT_EQ(readings, expected);
  // A code that does not fit bits 7..5 is a mistake of the test.
  EXPECT_THROW(machine().pmic().plugChargingSource(8), sim::BenchError);
}

TEST_F(PmicModel, Type5VoltageRegistersAndGaugeFollowTheBatteryAtEachRead) {
  bootWith(PmicType::Type5);
  machine().pmic().setBatteryMillivolts(4054);
  // 4054 mV is 3685 steps of 1.1 mV: 0xE65.
  EXPECT_EQ(pmicRegister(kType5Address, 0x78), 0xE6);
  EXPECT_EQ(pmicRegister(kType5Address, 0x79), 0x50);
  EXPECT_EQ(pmicRegister(kType5Address, 0xA0), 0xE6);
  EXPECT_EQ(pmicRegister(kType5Address, 0xA1), 0x50);
  // Valid, 81 % of the way from 3400 to 4200 mV.
  EXPECT_EQ(pmicRegister(kType5Address, 0xB9), 0x80 | 81);
  machine().pmic().setBatteryMillivolts(3000);
  EXPECT_EQ(pmicRegister(kType5Address, 0xB9), 0x80);
}

TEST_F(PmicModel, AConversionSamplesTheBatteryWhenItEnds) {
  bootWith(PmicType::Type6, [](sim::Board& b) { b.pmic.conversionNs = 10 * kMs; });
  run([] { return gPmicType6Ops.WriteRegister(0x50, 0xA1); });
  settle();
  // Busy until its end; a change before the end is what it measures.
  EXPECT_EQ(pmicRegister(kType6Address, 0x50), 0xA1);
  machine().pmic().setBatteryMillivolts(3000);
  machine().spend(10 * kMs);
  EXPECT_EQ(pmicRegister(kType6Address, 0x50), 0xA0);
  // 3000 mV is 640 steps of 4.687 mV: 0x280.
  EXPECT_EQ(pmicRegister(kType6Address, 0x54), 0x02);
  EXPECT_EQ(pmicRegister(kType6Address, 0x55), 0x80);
  // A change after the end is not.
  machine().pmic().setBatteryMillivolts(4000);
  EXPECT_EQ(pmicRegister(kType6Address, 0x55), 0x80);
}

TEST_F(PmicModel, WithDetectionOnAType5PmicDetectsAgainWhenTheSourceChanges) {
  bootWith(PmicType::Type5, [](sim::Board& b) {
    b.pmic.detectionNs = 10 * kMs;
    b.pmic.chargingSource = 2;
  });
  run([] { return gPmicType5Ops.WriteRegister(0x2C, 0x01); });
  settle();
  // Running: bit 2 set; then bits 7..5 of 0x2F take the code.
  EXPECT_EQ(pmicRegister(kType5Address, 0x2C), 0x05);
  machine().spend(10 * kMs);
  EXPECT_EQ(pmicRegister(kType5Address, 0x2C), 0x01);
  EXPECT_EQ(pmicRegister(kType5Address, 0x2F), 0x40);
  // Unplugged: a new detection, which finds nothing.
  machine().pmic().plugChargingSource(0);
  EXPECT_EQ(pmicRegister(kType5Address, 0x2C), 0x05);
  machine().spend(10 * kMs);
  EXPECT_EQ(pmicRegister(kType5Address, 0x2F), 0x00);
}

TEST_F(PmicModel, BoardMistakesStopTheBenchAtOnce) {
  struct Case {
    const char* what;
    std::function<void(sim::Board&)> board;
  };
  const Case cases[] = {
      {"a register the PMIC does not have",
       [](sim::Board& b) {
         b.pmic.type = PmicType::Type6;
         b.pmic.registers[0x99] = 1;
       }},
      {"a source code beyond 7", [](sim::Board& b) { b.pmic.chargingSource = 8; }},
      {"a table HOB of no type",
       [](sim::Board& b) {
         b.pmic.opsHob = sim::PmicOpsHobBoard{PmicType::None, false};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(boot(c.board), sim::BenchError);
  }
}

}  // namespace
