#include <algorithm>
#include <optional>
#include <vector>

#include "Pmic.h"
#include "pi/PublishedValues.h"
#include "pmic/PmicAccess.h"
#include "pmic/PmicFixture.h"

namespace {

using namespace pmic_test;
using sim::PmicType;

const PMIC_OPS& ops = gPmicType6Ops;
constexpr uint8_t A = kType6Address;

class PmicType6 : public PmicTest {
 protected:
  sim::Machine& bootType6(std::map<uint8_t, uint8_t> registers = {},
                          const std::function<void(sim::Board&)>& more = {}) {
    return bootWith(PmicType::Type6, [&](sim::Board& b) {
      b.pmic.registers = registers;
      if (more) {
        more(b);
      }
    });
  }
};

// --- Computed values ---------------------------------------------------------------

const ValueCase kValueCases[] = {
    // 10 bits of 4.687 mV.
    {"VoltageFullScale", {{0x54, 0x03}, {0x55, 0xFF}}, [] { return uint32_t{ops.GetBatteryVoltage()}; }, 4794},
    {"VoltageHalfScale", {{0x54, 0x02}, {0x55, 0x00}}, [] { return uint32_t{ops.GetBatteryVoltage()}; }, 2399},
    {"VoltageTakesBits9To8Only", {{0x54, 0xFE}, {0x55, 0x00}}, [] { return uint32_t{ops.GetBatteryVoltage()}; }, 2399},
    // 3900 mV converts to 832 steps, which read back as 3899 mV.
    {"VoltageOfTheBattery", {}, [] { return uint32_t{ops.GetBatteryVoltage()}; }, 3899},

    // Identity bits 7..6, revision bits 5..3, from one read.
    {"IdentityCA", {{0x00, 0xCA}}, [] { return identityOf(ops.GetIdentity); }, 0x0301},
    {"IdentityC8", {{0x00, 0xC8}}, [] { return identityOf(ops.GetIdentity); }, 0x0301},

    // Power events in bits 2..0 of 0x12, other events in bits 7..5.
    {"PowerEventsAll", {{0x12, 0x07}}, [] { return flagsOf(ops.GetPowerEvents); }, 0x7},
    {"PowerEventBit1", {{0x12, 0x02}}, [] { return flagsOf(ops.GetPowerEvents); }, 0x4},
    {"PowerEventBit2", {{0x12, 0x04}}, [] { return flagsOf(ops.GetPowerEvents); }, 0x2},
    {"PowerEventBit0", {{0x12, 0x01}}, [] { return flagsOf(ops.GetPowerEvents); }, 0x1},
    {"PowerEventsIgnoreTheOtherGroup", {{0x12, 0xF8}}, [] { return flagsOf(ops.GetPowerEvents); }, 0x0},
    {"OtherEventsAll", {{0x12, 0xE0}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x1C},
    {"OtherEventBit7", {{0x12, 0x80}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x4},
    {"OtherEventBit6", {{0x12, 0x40}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x10},
    {"OtherEventBit5", {{0x12, 0x20}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x8},
    {"OtherEventsIgnoreThePowerGroup", {{0x12, 0x1F}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x0},

    // Bit 4 of 0x03 reports 4, bit 5 reports 1.
    {"StatusFlagBit4", {{0x03, 0x10}}, [] { return flagsOf(ops.GetStatusFlags); }, 0x4},
    {"StatusFlagBit5", {{0x03, 0x20}}, [] { return flagsOf(ops.GetStatusFlags); }, 0x1},
    {"StatusFlagsBoth", {{0x03, 0x30}}, [] { return flagsOf(ops.GetStatusFlags); }, 0x5},
    {"StatusFlagsNone", {{0x03, 0xCF}}, [] { return flagsOf(ops.GetStatusFlags); }, 0x0},

    // Bit 5 of 0x03; and 1 while its bit 0 is clear.
    {"StatusCSet", {{0x03, 0x20}}, [] { return uint32_t{ops.TestStatusC()}; }, 1},
    {"StatusCClear", {{0x03, 0xDF}}, [] { return uint32_t{ops.TestStatusC()}; }, 0},
    {"StatusDBitClear", {{0x03, 0xFE}}, [] { return uint32_t{ops.TestStatusD()}; }, 1},
    {"StatusDBitSet", {{0x03, 0x01}}, [] { return uint32_t{ops.TestStatusD()}; }, 0},
};

class PmicType6Values : public PmicTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(PmicType6Values, ComeFromTheRegisters) {
  const ValueCase& c = GetParam();
  bootCase(PmicType::Type6, c);
  EXPECT_EQ(run(c.operation), c.expected);
}

INSTANTIATE_TEST_SUITE_P(PmicType6, PmicType6Values, ::testing::ValuesIn(kValueCases), caseName<ValueCase>);

TEST_F(PmicType6, FailedReadsAnswerFromTheBitsOfAllOnes) {
  bootType6();
  machine().i2c().target(kPmicBus, A).stopAcknowledging();
  // Revision bits 111 are rejected; bit 5 reads 1, bit 0 reads 1.
  EXPECT_EQ(run([] { return ops.Probe(); }), 0);
  EXPECT_EQ(run([] { return ops.TestStatusC(); }), 1);
  EXPECT_EQ(run([] { return ops.TestStatusD(); }), 0);
}

TEST_F(PmicType6, FlagOperationsRejectANullPointerBeforeAnyAccess) {
  bootType6();
  for (auto operation : {ops.GetPowerEvents, ops.GetOtherEvents, ops.GetStatusFlags}) {
    EXPECT_EQ(run([&] { return operation(nullptr); }), published::EFI_INVALID_PARAMETER);
  }
  EXPECT_TRUE(transfers().empty());
}

// --- The conversion ------------------------------------------------------------------

TEST_F(PmicType6, AConversionIsStartedPolledAndReadHighByteFirst) {
  // Bit 1 of 0x50, next to the busy bit, as written (clear) and forced set by the PMIC.
  for (uint8_t bit1 : {0x00, 0x02}) {
    SCOPED_TRACE(testing::Message() << "bit 1 reads " << (bit1 != 0));
    bootType6({{0x54, 0x03}, {0x55, 0xFF}}, [](sim::Board& b) { b.pmic.conversionNs = 600'000; });
    if (bit1 != 0) {
      sim::RegisterBlock& regs =
          dynamic_cast<sim::I2cRegisterDevice&>(machine().i2c().target(kPmicBus, A).device()).registers();
      regs.liveValue(0x50, [&regs] { return regs.stored(0x50) | 0x02; });
    }
    // The result of the ended conversion.
    EXPECT_EQ(run([] { return ops.GetBatteryVoltage(); }), 4794);
    std::vector<Transfer> seen = transfers();
    ASSERT_GE(seen.size(), 4u);
    // 0xA1 starts it; bit 0 reads 1 until it ends, and only bit 0 is waited for.
    EXPECT_EQ(seen[0], W(A, 0x50, 0xA1));
    std::vector<Transfer> polls(seen.begin() + 1, seen.end() - 2);
    ASSERT_GE(polls.size(), 2u);
    for (size_t i = 0; i + 1 < polls.size(); i++) {
      EXPECT_EQ(polls[i], R(A, 0x50, 0xA1 | bit1));
    }
    EXPECT_EQ(polls.back(), R(A, 0x50, 0xA0 | bit1));
    // Bits 9..8 first.
    EXPECT_EQ(seen[seen.size() - 2], R(A, 0x54, 0x03));
    EXPECT_EQ(seen.back(), R(A, 0x55, 0xFF));
    // Every access takes the semaphore on its own.
    EXPECT_EQ(semaphoreUse().writes, 2 * seen.size());
  }
}

TEST_F(PmicType6, AConversionThatNeverEndsGivesZeroAfter1000Polls) {
  bootType6({}, [](sim::Board& b) { b.pmic.conversionNeverEnds = true; });
  // 0 after the bound, instead of a hang.
  EXPECT_EQ(run([] { return ops.GetBatteryVoltage(); }), 0);
  // The start and 1000 polls; the result is never read.
  std::vector<Transfer> expected = {W(A, 0x50, 0xA1)};
  expected.insert(expected.end(), 1000, R(A, 0x50, 0xA1));
  EXPECT_EQ(transfers(), expected);
}

TEST_F(PmicType6, AFailedStartGivesZeroAtOnce) {
  bootType6();
  machine().i2c().target(kPmicBus, A).stopAcknowledging();
  // A write the PMIC did not acknowledge is reported by the next transfer: here the
  // start of the conversion, which is then not made.
  run([] { return ops.ClearPowerEvents(); });
  settle();
  mark();
  // 0 without a single poll.
  EXPECT_EQ(run([] { return ops.GetBatteryVoltage(); }), 0);
  EXPECT_TRUE(queuedRegisters().empty());
}

// --- Events, tables, pre-memory ------------------------------------------------------

TEST_F(PmicType6, EachClearWritesOnesToItsOwnGroup) {
  struct Case {
    const char* what;
    EFI_STATUS (*clear)();
    uint8_t written;
    uint8_t left;
  };
  const Case cases[] = {
      {"power events", [] { return ops.ClearPowerEvents(); }, 0x1F, 0xE0},
      {"other events", [] { return ops.ClearOtherEvents(); }, 0xE0, 0x07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bootType6({{0x12, 0xE7}});
    // One write of ones to the group's bits; the other group stays latched.
    EXPECT_EQ(run(c.clear), published::EFI_SUCCESS);
    EXPECT_EQ(transfers(), (std::vector{W(A, 0x12, c.written)}));
    EXPECT_EQ(pmicRegister(A, 0x12), c.left);
  }
}

TEST_F(PmicType6, RegisterSetBAndTheBoardSettingsAreAppliedInOrder) {
  // Each register starts at the complement of what its entry leaves there, so that
  // every bit of each mask shows.
  bootType6({{0x02, 0x3F},
             {0x10, 0xF3},
             {0x2B, 0xF5},
             {0x4E, 0xE2},
             {0x4C, 0xE2},
             {0x48, 0xE2},
             {0x47, 0xE2},
             {0x49, 0xD0},
             {0x4A, 0xA6},
             {0x4B, 0xA6},
             {0x4D, 0xE2},
             {0x45, 0xF2}});
  // Register 0x02 set to 0xC0.
  EXPECT_EQ(run([] { return ops.ApplyRegisterSetB(); }), published::EFI_SUCCESS);
  EXPECT_EQ(transfers(), (std::vector{R(A, 0x02, 0x3F), W(A, 0x02, 0xC0)}));

  mark();
  // The eleven entries in order, each register read and then written; 0x10 keeps the
  // bits outside its mask.
  EXPECT_EQ(run([] { return ops.ApplyBoardSettings(); }), published::EFI_SUCCESS);
  EXPECT_EQ(transfers(),
            (std::vector{R(A, 0x10, 0xF3), W(A, 0x10, 0xFF), R(A, 0x2B, 0xF5), W(A, 0x2B, 0x0A), R(A, 0x4E, 0xE2),
                         W(A, 0x4E, 0x1D), R(A, 0x4C, 0xE2), W(A, 0x4C, 0x1D), R(A, 0x48, 0xE2), W(A, 0x48, 0x1D),
                         R(A, 0x47, 0xE2), W(A, 0x47, 0x1D), R(A, 0x49, 0xD0), W(A, 0x49, 0x2F), R(A, 0x4A, 0xA6),
                         W(A, 0x4A, 0x59), R(A, 0x4B, 0xA6), W(A, 0x4B, 0x59), R(A, 0x4D, 0xE2), W(A, 0x4D, 0x1D),
                         R(A, 0x45, 0xF2), W(A, 0x45, 0x0D)}));
  // Eleven entries under one acquisition.
  EXPECT_EQ(semaphoreUse().writes, 2u);
}

TEST_F(PmicType6, PreMemorySetupCountsBits6To0OfTheReadBack) {
  // Bit 7 is the PMIC's own: 0xD9 counts as 0x59 taken.
  bootType6({{0x27, 0x80}});
  // One attempt: the write, and the read that verifies it.
  EXPECT_EQ(run([] { return ops.PreMemorySetup(); }), published::EFI_SUCCESS);
  EXPECT_EQ(transfers(), (std::vector{W(A, 0x27, 0x59), R(A, 0x27, 0xD9)}));
}

TEST_F(PmicType6, PreMemorySetupIsVerifiedAtAnyOfItsFirst21Attempts) {
  struct Case {
    uint32_t verifiedAt;  // the attempt whose read-back matches
    EFI_STATUS status;
  };
  for (const Case& c :
       {Case{20, published::EFI_SUCCESS}, Case{21, published::EFI_SUCCESS}, Case{22, published::EFI_NO_RESPONSE}}) {
    SCOPED_TRACE(testing::Message() << "verified at attempt " << c.verifiedAt);
    bootType6();
    readsBackWrongUntil(A, 0x27, c.verifiedAt);
    EXPECT_EQ(run([] { return ops.PreMemorySetup(); }), c.status);
    // Each attempt a write of 0x59 and its read-back, up to the one that matches or
    // the 21st.
    std::vector<Transfer> expected;
    for (uint32_t attempt = 1; attempt <= std::min(c.verifiedAt, 21u); attempt++) {
      expected = expected + std::vector{W(A, 0x27, 0x59), R(A, 0x27, attempt == c.verifiedAt ? 0x59 : 0x58)};
    }
    EXPECT_EQ(transfers(), expected);
  }
}

TEST_F(PmicType6, PreMemorySetupGivesUpAfter21Attempts) {
  bootType6();
  machine().i2c().target(kPmicBus, A).stopAcknowledging();
  // EFI_NO_RESPONSE after one attempt and 20 retries of 0x59.
  EXPECT_EQ(run([] { return ops.PreMemorySetup(); }), published::EFI_NO_RESPONSE);
  EXPECT_EQ(queuedValues(), std::vector<uint8_t>(21, 0x59));
}

}  // namespace
