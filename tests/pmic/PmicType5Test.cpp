#include <algorithm>
#include <optional>
#include <vector>

#include "I2c.h"
#include "Pmic.h"
#include "i2c/I2cController.h"
#include "pi/PublishedValues.h"
#include "pmic/PmicAccess.h"
#include "pmic/PmicFixture.h"

namespace {

using namespace pmic_test;
using sim::PmicType;

const PMIC_OPS& ops = gPmicType5Ops;
constexpr uint8_t A = kType5Address;

class PmicType5 : public PmicTest {
 protected:
  sim::Machine& bootType5(std::map<uint8_t, uint8_t> registers = {}) {
    return bootWith(PmicType::Type5, [&](sim::Board& b) { b.pmic.registers = registers; });
  }
};

// --- Computed values ---------------------------------------------------------------

const ValueCase kValueCases[] = {
    // 12 bits from 0x78 and the high nibble of 0x79, in 1.1 mV steps: 0xE65 is 4053 mV.
    {"VoltageFromTheFirstPair", {{0x78, 0xE6}, {0x79, 0x50}}, [] { return uint32_t{ops.GetBatteryVoltage()}; }, 4053},
    {"VoltageIgnoresTheLowNibbleOf0x79",
     {{0x78, 0xE6}, {0x79, 0x5F}},
     [] { return uint32_t{ops.GetBatteryVoltage()}; },
     4053},
    {"VoltageFromTheSecondPairWhenTheFirstReadsZero",
     {{0x78, 0}, {0x79, 0}, {0xA0, 0xE6}, {0xA1, 0x50}},
     [] { return uint32_t{ops.GetBatteryVoltage()}; },
     4053},
    // One step on either register of the first pair is not zero: the second pair is
    // not read.
    {"VoltageOfOneStepFromTheLowNibble",
     {{0x78, 0}, {0x79, 0x10}, {0xA0, 0xE6}, {0xA1, 0x50}},
     [] { return uint32_t{ops.GetBatteryVoltage()}; },
     1},
    {"VoltageOfSixteenStepsFromTheHighByte",
     {{0x78, 0x01}, {0x79, 0}, {0xA0, 0xE6}, {0xA1, 0x50}},
     [] { return uint32_t{ops.GetBatteryVoltage()}; },
     17},
    // The low nibble of 0x79 is no part of the value: 0x0F still counts as zero.
    {"VoltageFromTheSecondPairWhenOnlyTheLowNibbleIsSet",
     {{0x78, 0}, {0x79, 0x0F}, {0xA0, 0xE6}, {0xA1, 0x50}},
     [] { return uint32_t{ops.GetBatteryVoltage()}; },
     4053},
    {"VoltageZeroWhenBothPairsReadZero",
     {{0x78, 0}, {0x79, 0}, {0xA0, 0}, {0xA1, 0}},
     [] { return uint32_t{ops.GetBatteryVoltage()}; },
     0},
    // 3900 mV converts to 3545 steps, which read back as 3899 mV.
    {"VoltageOfTheBattery", {}, [] { return uint32_t{ops.GetBatteryVoltage()}; }, 3899},
    {"VoltageOfTheBatteryFromTheSecondPair",
     {{0x78, 0}, {0x79, 0}},
     [] { return uint32_t{ops.GetBatteryVoltage()}; },
     3899},

    // Identity bits 7..6 and 3..0, revision bits 5..4.
    {"Identity51", {{0x03, 0x51}}, [] { return identityOf(ops.GetIdentity); }, 0x4101},
    {"Identity71", {{0x03, 0x71}}, [] { return identityOf(ops.GetIdentity); }, 0x4103},

    // Power events: bit 1 reports 4, bit 2 reports 2, bit 0 reports 1.
    {"PowerEventsAll", {{0x02, 0x07}}, [] { return flagsOf(ops.GetPowerEvents); }, 0x7},
    {"PowerEventBit1", {{0x02, 0x02}}, [] { return flagsOf(ops.GetPowerEvents); }, 0x4},
    {"PowerEventBit2", {{0x02, 0x04}}, [] { return flagsOf(ops.GetPowerEvents); }, 0x2},
    {"PowerEventBit0", {{0x02, 0x01}}, [] { return flagsOf(ops.GetPowerEvents); }, 0x1},
    {"PowerEventsIgnoreTheOtherGroup", {{0x02, 0xF8}}, [] { return flagsOf(ops.GetPowerEvents); }, 0x0},
    // Other events: bit 7 reports 4, bit 6 reports 0x10, bit 5 reports 8.
    {"OtherEventsAll", {{0x02, 0xE0}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x1C},
    {"OtherEventBit7", {{0x02, 0x80}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x4},
    {"OtherEventBit6", {{0x02, 0x40}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x10},
    {"OtherEventBit5", {{0x02, 0x20}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x8},
    {"OtherEventsIgnoreThePowerGroup", {{0x02, 0x1F}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x0},

    // 1 for any of bits 4..2 of 0x48, 4 for bit 7 of 0x49.
    {"StatusFlagFrom0x48Bit2", {{0x48, 0x04}}, [] { return flagsOf(ops.GetStatusFlags); }, 0x1},
    {"StatusFlagFrom0x48Bit4", {{0x48, 0x10}}, [] { return flagsOf(ops.GetStatusFlags); }, 0x1},
    {"StatusFlagFrom0x49Bit7", {{0x49, 0x80}}, [] { return flagsOf(ops.GetStatusFlags); }, 0x4},
    {"StatusFlagsBoth", {{0x48, 0x08}, {0x49, 0x80}}, [] { return flagsOf(ops.GetStatusFlags); }, 0x5},
    {"StatusFlagsNone", {{0x48, 0xE3}, {0x49, 0x7F}}, [] { return flagsOf(ops.GetStatusFlags); }, 0x0},

    // Bit 5 of 0x01 and of 0x00.
    {"StatusASet", {{0x01, 0x20}}, [] { return uint32_t{ops.TestStatusA()}; }, 1},
    {"StatusAClear", {{0x01, 0xDF}}, [] { return uint32_t{ops.TestStatusA()}; }, 0},
    {"StatusCSet", {{0x00, 0x20}}, [] { return uint32_t{ops.TestStatusC()}; }, 1},
    {"StatusCClear", {{0x00, 0xDF}}, [] { return uint32_t{ops.TestStatusC()}; }, 0},

    // Bits 6..5 of 0x4C: 01 always counts, 00 only with bit 0 of 0x02.
    {"StatusDZeroWithPowerEvent0", {{0x4C, 0x00}, {0x02, 0x01}}, [] { return uint32_t{ops.TestStatusD()}; }, 1},
    {"StatusDZeroWithout", {{0x4C, 0x00}, {0x02, 0x06}}, [] { return uint32_t{ops.TestStatusD()}; }, 0},
    {"StatusDOneWithPowerEvent0", {{0x4C, 0x20}, {0x02, 0x01}}, [] { return uint32_t{ops.TestStatusD()}; }, 1},
    {"StatusDOneWithout", {{0x4C, 0x20}}, [] { return uint32_t{ops.TestStatusD()}; }, 1},
    {"StatusDTwo", {{0x4C, 0x40}, {0x02, 0x01}}, [] { return uint32_t{ops.TestStatusD()}; }, 0},
    {"StatusDThree", {{0x4C, 0x60}, {0x02, 0x01}}, [] { return uint32_t{ops.TestStatusD()}; }, 0},
    {"StatusDIgnoresOtherBits", {{0x4C, 0x9F}, {0x02, 0x01}}, [] { return uint32_t{ops.TestStatusD()}; }, 1},

    // Bit 7 valid, bits 6..0 the level.
    {"CapacityValid", {{0xB9, 0xD5}}, [] { return uint32_t{ops.GetBatteryCapacity()}; }, 85},
    {"CapacityNotValid", {{0xB9, 0x55}}, [] { return uint32_t{ops.GetBatteryCapacity()}; }, 0xFF},
    {"CapacityAllOnes", {{0xB9, 0xFF}}, [] { return uint32_t{ops.GetBatteryCapacity()}; }, 0xFF},
    // Only 0xFF itself is the unreadable value: 0xFE is valid, level 126.
    {"CapacityOneBelowAllOnes", {{0xB9, 0xFE}}, [] { return uint32_t{ops.GetBatteryCapacity()}; }, 126},
    {"CapacityEmpty", {{0xB9, 0x80}}, [] { return uint32_t{ops.GetBatteryCapacity()}; }, 0},
    // 3800 mV is half way from the empty 3400 mV to the full 4200 mV.
    {"CapacityOfTheBattery", {}, [] { return uint32_t{ops.GetBatteryCapacity()}; }, 50, 3800},
};

class PmicType5Values : public PmicTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(PmicType5Values, ComeFromTheRegisters) {
  const ValueCase& c = GetParam();
  bootCase(PmicType::Type5, c);
  EXPECT_EQ(run(c.operation), c.expected);
}

INSTANTIATE_TEST_SUITE_P(PmicType5, PmicType5Values, ::testing::ValuesIn(kValueCases), caseName<ValueCase>);

TEST_F(PmicType5, MultiByteValuesAreReadInTheirOrder) {
  bootType5({{0x78, 0xE6}, {0x79, 0x50}, {0x48, 0x08}, {0x49, 0x80}});
  run([] { return ops.GetBatteryVoltage(); });
  // Low, then high; the second pair only when the first reads zero.
  EXPECT_EQ(transfers(), (std::vector{R(A, 0x79, 0x50), R(A, 0x78, 0xE6)}));

  mark();
  run([] { return flagsOf(ops.GetStatusFlags); });
  // 0x48, then 0x49.
  EXPECT_EQ(transfers(), (std::vector{R(A, 0x48, 0x08), R(A, 0x49, 0x80)}));

  // A first pair that reads zero, then the second, low before high as well.
  bootType5({{0x78, 0x00}, {0x79, 0x00}, {0xA0, 0xE6}, {0xA1, 0x50}});
  run([] { return ops.GetBatteryVoltage(); });
  EXPECT_EQ(transfers(), (std::vector{R(A, 0x79, 0x00), R(A, 0x78, 0x00), R(A, 0xA1, 0x50), R(A, 0xA0, 0xE6)}));
}

TEST_F(PmicType5, FailedReadsCountAsAllOnes) {
  bootType5();
  machine().i2c().target(kPmicBus, A).stopAcknowledging();
  // Both bytes of the first pair read 0xFF: 0xFFF steps, not zero, so no second pair.
  EXPECT_EQ(run([] { return ops.GetBatteryVoltage(); }), 4504);
  EXPECT_EQ(run([] { return ops.Probe(); }), 0);
  EXPECT_EQ(run([] { return ops.GetBatteryCapacity(); }), 0xFF);
}

TEST_F(PmicType5, FlagOperationsRejectANullPointerBeforeAnyAccess) {
  bootType5();
  // Each of the three, without reading a register first.
  for (auto operation : {ops.GetPowerEvents, ops.GetOtherEvents, ops.GetStatusFlags}) {
    EXPECT_EQ(run([&] { return operation(nullptr); }), published::EFI_INVALID_PARAMETER);
  }
  EXPECT_TRUE(transfers().empty());
}

// --- Events --------------------------------------------------------------------------

TEST_F(PmicType5, ClearingPowerEventsClearsExactlyThoseThatWereSet) {
  struct Case {
    uint8_t events;
    uint8_t written;
    uint8_t left;
  };
  const Case cases[] = {{0xA5, 0x05, 0xA0}, {0xE7, 0x07, 0xE0}, {0xF8, 0x18, 0xE0}, {0x02, 0x02, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "events 0x" << std::hex << int{c.events});
    bootType5({{0x02, c.events}});
    // Always EFI_SUCCESS.
    EXPECT_EQ(run([] { return ops.ClearPowerEvents(); }), published::EFI_SUCCESS);
    // The register is written back with bits 7..5 cleared; its ones clear bits 4..0.
    EXPECT_EQ(transfers(), (std::vector{R(A, 0x02, c.events), W(A, 0x02, c.written)}));
    // The other events are left for ClearOtherEvents, which does not clear them.
    EXPECT_EQ(pmicRegister(A, 0x02), c.left);
  }
}

TEST_F(PmicType5, ClearingOtherEventsDoesNothing) {
  bootType5({{0x02, 0xE0}});
  // EFI_SUCCESS without an access: the other events stay latched.
  EXPECT_EQ(run([] { return ops.ClearOtherEvents(); }), published::EFI_SUCCESS);
  EXPECT_TRUE(transfers().empty());
  EXPECT_EQ(pmicRegister(A, 0x02), 0xE0);
}

// --- Save and restore ----------------------------------------------------------------

TEST_F(PmicType5, SaveClearsBit3OfBothRegistersAndRestoreSetsItBack) {
  bootType5({{0x36, 0x5E}, {0x8F, 0x0C}});
  uint8_t saved = 0xEE;
  // The status of the last write.
  EXPECT_EQ(run([&] { return ops.SaveSetting(&saved); }), published::EFI_SUCCESS);
  // Bits 1..0 of 0x36 are saved; bit 3 of 0x36 and of 0x8F cleared.
  EXPECT_EQ(saved, 0x02);
  EXPECT_EQ(transfers(), (std::vector{R(A, 0x36, 0x5E), W(A, 0x36, 0x56), R(A, 0x8F, 0x0C), W(A, 0x8F, 0x04)}));

  mark();
  EXPECT_EQ(run([] { return ops.RestoreSetting(0x01); }), published::EFI_SUCCESS);
  // The two bits first, then bit 3 of 0x36 read afresh, then bit 3 of 0x8F.
  EXPECT_EQ(transfers(), (std::vector{R(A, 0x36, 0x56), W(A, 0x36, 0x55), R(A, 0x36, 0x55), W(A, 0x36, 0x5D),
                                      R(A, 0x8F, 0x04), W(A, 0x8F, 0x0C)}));
  EXPECT_EQ(pmicRegister(A, 0x36), 0x5D);
  EXPECT_EQ(pmicRegister(A, 0x8F), 0x0C);
}

TEST_F(PmicType5, RestoringWhatWasSavedGivesTheRegistersBack) {
  bootType5({{0x36, 0x5F}, {0x8F, 0x2C}});
  run([] {
    uint8_t saved = 0;
    ops.SaveSetting(&saved);
    return ops.RestoreSetting(saved);
  });
  // Both registers as they were before the save.
  EXPECT_EQ(pmicRegister(A, 0x36), 0x5F);
  EXPECT_EQ(pmicRegister(A, 0x8F), 0x2C);
}

TEST_F(PmicType5, SaveAndRestoreStopAtTheFirstWriteThatFails) {
  // The PMIC holds SCL low from its first byte: reads time out, and the bytes queued
  // stay in the controller until the FIFO (and the shift register) is full. Bytes
  // queued beforehand make the chosen write the first that finds no room.
  struct Case {
    const char* what;
    EFI_STATUS (*operation)();
    uint32_t queuedBefore;
    uint32_t accesses;  // each under its own acquisition of the semaphore
  };
  constexpr uint32_t kRoom = sim::i2c::kFifoDepth + 1;
  const Case cases[] = {
      // The read of 0x36 queues two bytes, the write's register byte the last one.
      {"save, first write",
       [] {
         uint8_t saved = 0;
         return ops.SaveSetting(&saved);
       },
       kRoom - 3, 2},
      {"restore, first write", [] { return ops.RestoreSetting(0x01); }, kRoom - 3, 2},
      // A read and a write of 0x36, then the read before the second write.
      {"restore, second write", [] { return ops.RestoreSetting(0x01); }, kRoom - 7, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bootType5({{0x36, 0x5E}});
    machine().i2c().target(kPmicBus, A).holdClockLow(1);
    run([&] {
      const uint8_t byte = 0x36;
      for (uint32_t i = 0; i < c.queuedBefore; i++) {
        EXPECT_EQ(I2cSendByte(kPmicBus, A, &byte, true, false), published::EFI_SUCCESS);
      }
      return 0;
    });
    mark();
    // The failed write's status, and no access after it.
    EXPECT_EQ(run(c.operation), published::EFI_DEVICE_ERROR);
    EXPECT_EQ(semaphoreUse().writes, 2 * c.accesses);
  }
}

// --- Register tables -----------------------------------------------------------------

struct TableCase {
  const char* name;
  EFI_STATUS (*apply)();
  std::map<uint8_t, uint8_t> registers;
  std::vector<Transfer> transfers;
};

const TableCase kTableCases[] = {
    // Bit 2 of 0x8F.
    {"RegisterSetA", [] { return ops.ApplyRegisterSetA(); }, {{0x8F, 0x09}}, {R(A, 0x8F, 0x09), W(A, 0x8F, 0x0D)}},
    {"RegisterSetB", [] { return ops.ApplyRegisterSetB(); }, {{0x8F, 0x09}}, {R(A, 0x8F, 0x09), W(A, 0x8F, 0x0D)}},
    // Bit 2 only: bit 3 (charging held) stays clear.
    {"RegisterSetAOverBit3Clear",
     [] { return ops.ApplyRegisterSetA(); },
     {{0x8F, 0xF1}},
     {R(A, 0x8F, 0xF1), W(A, 0x8F, 0xF5)}},
    {"RegisterSetBOverBit3Clear",
     [] { return ops.ApplyRegisterSetB(); },
     {{0x8F, 0xF1}},
     {R(A, 0x8F, 0xF1), W(A, 0x8F, 0xF5)}},
    // Bits 2..0 of 0x92 become 011.
    {"Gpios", [] { return ops.ConfigureGpios(nullptr); }, {{0x92, 0xFC}}, {R(A, 0x92, 0xFC), W(A, 0x92, 0xFB)}},
    // Twelve entries in order; 0x13 is read afresh for each of its two entries.
    {"BoardSettings",
     [] { return ops.ApplyBoardSettings(); },
     {{0x37, 0xFF}, {0x28, 0xE0}, {0x1A, 0xFF}, {0x13, 0x81}},
     {R(A, 0x37, 0xFF), W(A, 0x37, 0xF8), R(A, 0x38, 0x00), W(A, 0x38, 0xFF), R(A, 0x39, 0x00), W(A, 0x39, 0x01),
      R(A, 0x3C, 0x00), W(A, 0x3C, 0xFF), R(A, 0x3D, 0x00), W(A, 0x3D, 0x01), R(A, 0x28, 0xE0), W(A, 0x28, 0xF6),
      R(A, 0x1A, 0xFF), W(A, 0x1A, 0xF6), R(A, 0x17, 0x00), W(A, 0x17, 0x1A), R(A, 0x12, 0x00), W(A, 0x12, 0x3A),
      R(A, 0x13, 0x81), W(A, 0x13, 0xA1), R(A, 0x29, 0x00), W(A, 0x29, 0x1F), R(A, 0x13, 0xA1), W(A, 0x13, 0xE1)}},
    // Each register at the complement of what its entry leaves there: every bit of
    // each mask shows.
    {"BoardSettingsOverTheComplements",
     [] { return ops.ApplyBoardSettings(); },
     {{0x37, 0xFF},
      {0x38, 0x00},
      {0x39, 0xFE},
      {0x3C, 0x00},
      {0x3D, 0xFE},
      {0x28, 0xE9},
      {0x1A, 0xE9},
      {0x17, 0xE5},
      {0x12, 0xC5},
      {0x13, 0x9F},
      {0x29, 0xE0}},
     {R(A, 0x37, 0xFF), W(A, 0x37, 0xF8), R(A, 0x38, 0x00), W(A, 0x38, 0xFF), R(A, 0x39, 0xFE), W(A, 0x39, 0x01),
      R(A, 0x3C, 0x00), W(A, 0x3C, 0xFF), R(A, 0x3D, 0xFE), W(A, 0x3D, 0x01), R(A, 0x28, 0xE9), W(A, 0x28, 0xF6),
      R(A, 0x1A, 0xE9), W(A, 0x1A, 0xF6), R(A, 0x17, 0xE5), W(A, 0x17, 0x1A), R(A, 0x12, 0xC5), W(A, 0x12, 0x3A),
      R(A, 0x13, 0x9F), W(A, 0x13, 0xBF), R(A, 0x29, 0xE0), W(A, 0x29, 0xFF), R(A, 0x13, 0xBF), W(A, 0x13, 0xFF)}},
};

class PmicType5Tables : public PmicTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(PmicType5Tables, AreAppliedInOrderUnderOneAcquisition) {
  const TableCase& c = GetParam();
  bootWith(PmicType::Type5, [&](sim::Board& b) { b.pmic.registers = c.registers; });
  EXPECT_EQ(run(c.apply), published::EFI_SUCCESS);
  // Each entry in order: the register read, then written with the combined content.
  EXPECT_EQ(transfers(), c.transfers);
  // Requested once and released once, whatever the table's length.
  EXPECT_EQ(semaphoreUse().writes, 2u);
}

INSTANTIATE_TEST_SUITE_P(PmicType5, PmicType5Tables, ::testing::ValuesIn(kTableCases), caseName<TableCase>);

// --- Pre-memory setup ----------------------------------------------------------------

TEST_F(PmicType5, PreMemorySetupCountsBits6To0OfTheReadBack) {
  struct Case {
    const char* what;
    uint8_t powerOn;
    uint8_t readBack;
  };
  // Bit 7 is the PMIC's own: 0xAC counts as 0x2C taken.
  for (const Case& c : {Case{"bit 7 clear", 0x00, 0x2C}, Case{"bit 7 set", 0x80, 0xAC}}) {
    SCOPED_TRACE(c.what);
    bootType5({{0x24, c.powerOn}});
    EXPECT_EQ(run([] { return ops.PreMemorySetup(); }), published::EFI_SUCCESS);
    // One attempt: the write, and the read that verifies it.
    EXPECT_EQ(transfers(), (std::vector{W(A, 0x24, 0x2C), R(A, 0x24, c.readBack)}));
  }

  // A first write that never reaches the PMIC (it finds the abort an earlier transfer
  // to an absent device left on the bus) reads back 0x2D: bit 0 differs, so it is
  // written again.
  bootType5({{0x24, 0x2D}});
  const uint8_t value = 0x00;
  run([&] { return I2cWriteByte(kPmicBus, 0x50, 0x00, &value); });
  settle();
  mark();
  EXPECT_EQ(run([] { return ops.PreMemorySetup(); }), published::EFI_SUCCESS);
  EXPECT_EQ(transfers(), (std::vector{R(A, 0x24, 0x2D), W(A, 0x24, 0x2C), R(A, 0x24, 0x2C)}));
}

TEST_F(PmicType5, PreMemorySetupIsVerifiedAtAnyOfItsFirst21Attempts) {
  struct Case {
    uint32_t verifiedAt;  // the attempt whose read-back matches
    EFI_STATUS status;
  };
  for (const Case& c :
       {Case{20, published::EFI_SUCCESS}, Case{21, published::EFI_SUCCESS}, Case{22, published::EFI_NO_RESPONSE}}) {
    SCOPED_TRACE(testing::Message() << "verified at attempt " << c.verifiedAt);
    bootType5();
    readsBackWrongUntil(A, 0x24, c.verifiedAt);
    EXPECT_EQ(run([] { return ops.PreMemorySetup(); }), c.status);
    // Each attempt a write of 0x2C and its read-back, up to the one that matches or
    // the 21st.
    std::vector<Transfer> expected;
    for (uint32_t attempt = 1; attempt <= std::min(c.verifiedAt, 21u); attempt++) {
      expected = expected + std::vector{W(A, 0x24, 0x2C), R(A, 0x24, attempt == c.verifiedAt ? 0x2C : 0x2D)};
    }
    EXPECT_EQ(transfers(), expected);
  }
}

TEST_F(PmicType5, PreMemorySetupGivesUpAfter21Attempts) {
  bootType5();
  machine().i2c().target(kPmicBus, A).stopAcknowledging();
  // EFI_NO_RESPONSE when no attempt reads the value back.
  EXPECT_EQ(run([] { return ops.PreMemorySetup(); }), published::EFI_NO_RESPONSE);
  // One attempt and 20 retries, each a write of 0x2C and a read. The write holds the
  // semaphore until its bytes are off the bus, by when the refusal has latched the
  // abort: the read finds it at its first poll and queues nothing.
  EXPECT_EQ(queuedValues(), std::vector<uint8_t>(21, 0x2C));
  EXPECT_EQ(queuedRegisters(), std::vector<uint8_t>(21, 0x24));
}

}  // namespace
