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

const PMIC_OPS& ops = gPmicType1Ops;
constexpr uint8_t A = kType1Address;
constexpr uint8_t S = kType1Secondary;

// What the selection reads on a type-1 board before it answers.
std::vector<Transfer> probes(uint8_t identity) { return {R(0x5E, 0x00, 0x10), Nack(0x34), R(A, 0x00, identity)}; }

// A register table as the walker applies it over registers that each start at the
// complement of what the entry leaves there, so that every bit an entry sets shows:
// the board's registers, and each entry's read and write in order.
struct AppliedTable {
  std::map<uint8_t, uint8_t> registers;
  std::vector<Transfer> transfers;

  std::vector<Transfer> writes() const {
    std::vector<Transfer> found = transfers;
    std::erase_if(found, [](const Transfer& t) { return t.kind != Transfer::Write; });
    return found;
  }
};

// Entries of operation 0 with mask 0xFF: register = value.
AppliedTable setTo(std::initializer_list<std::pair<uint8_t, uint8_t>> entries) {
  AppliedTable table;
  for (auto [reg, value] : entries) {
    auto start = static_cast<uint8_t>(~value);
    table.registers[reg] = start;
    table.transfers.insert(table.transfers.end(), {R(A, reg, start), W(A, reg, value)});
  }
  return table;
}

// Entries of any operation: register, what it holds before, what the entry writes.
AppliedTable combined(std::initializer_list<std::tuple<uint8_t, uint8_t, uint8_t>> entries) {
  AppliedTable table;
  for (auto [reg, start, written] : entries) {
    table.registers[reg] = start;
    table.transfers.insert(table.transfers.end(), {R(A, reg, start), W(A, reg, written)});
  }
  return table;
}

const AppliedTable kRegulatorTable1 = setTo({{0x94, 0x4C},
                                             {0x95, 0x00},
                                             {0x96, 0x4C},
                                             {0x97, 0x00},
                                             {0x99, 0x4C},
                                             {0x9A, 0x00},
                                             {0x9B, 0x4C},
                                             {0x9C, 0x00},
                                             {0x9E, 0xCD},
                                             {0x9F, 0x08},
                                             {0xA0, 0x4C},
                                             {0xA1, 0x00},
                                             {0x90, 0x3F}});
const AppliedTable kRegulatorTable2 =
    setTo({{0x94, 0x4C}, {0x95, 0x00}, {0x96, 0x4C}, {0x97, 0x00}, {0x98, 0x46}, {0x99, 0x4C}, {0x9A, 0x00},
           {0x9B, 0x4C}, {0x9C, 0x00}, {0x9D, 0x46}, {0x9E, 0xCD}, {0x9F, 0x08}, {0xA0, 0x4C}, {0xA1, 0x00},
           {0xA2, 0x46}, {0xA3, 0x3D}, {0xA4, 0x97}, {0xA5, 0x3D}, {0xA6, 0xCA}, {0xA7, 0x6A}, {0xA8, 0xF0},
           {0xA9, 0x3D}, {0xAA, 0x97}, {0xAB, 0x3D}, {0xAC, 0xCA}, {0xAD, 0x6A}, {0xAE, 0xF0}, {0xAF, 0xFE},
           {0xB0, 0x17}, {0xB1, 0x7E}, {0xB2, 0x2A}, {0xB3, 0xFF}, {0x90, 0x27}, {0x8E, 0x0B}});
// The first four entries set bits 1..0 (mask 0x03) over the complement 0xFC.
const AppliedTable kBoardTable = combined({{0x5D, 0xFC, 0xFF},
                                           {0x66, 0xFC, 0xFF},
                                           {0x6C, 0xFC, 0xFF},
                                           {0x6D, 0xFC, 0xFF},
                                           {0x2E, 0xDE, 0x21},
                                           {0x26, 0xD0, 0x2F},
                                           {0x0B, 0x00, 0xFF},
                                           {0x0C, 0x00, 0xFF},
                                           {0x23, 0x34, 0xCB},
                                           {0x24, 0x66, 0x99},
                                           {0x1C, 0x01, 0xFE}});

class PmicType1 : public PmicTest {
 protected:
  sim::Machine& bootType1(std::map<uint8_t, uint8_t> registers = {},
                          const std::function<void(sim::Board&)>& more = {}) {
    return bootWith(PmicType::Type1, [&](sim::Board& b) {
      b.pmic.registers = registers;
      if (more) {
        more(b);
      }
    });
  }
};

// --- Computed values ---------------------------------------------------------------

const ValueCase kValueCases[] = {
    // 10 bits of a 5000 mV full scale.
    {"VoltageFullScale", {{0x80, 0x03}, {0x81, 0xFF}}, [] { return uint32_t{ops.GetBatteryVoltage()}; }, 5000},
    {"VoltageHalfScale", {{0x80, 0x02}, {0x81, 0x00}}, [] { return uint32_t{ops.GetBatteryVoltage()}; }, 2502},
    {"VoltageTakesBits9To8Only", {{0x80, 0xFE}, {0x81, 0x00}}, [] { return uint32_t{ops.GetBatteryVoltage()}; }, 2502},
    // 3900 mV converts to 797 steps, which read back as 3895 mV.
    {"VoltageOfTheBattery", {}, [] { return uint32_t{ops.GetBatteryVoltage()}; }, 3895},

    {"Identity", {{0x00, 0x2B}, {0x01, 0xB1}}, [] { return identityOf(ops.GetIdentity); }, 0x2BB1},

    // Bits 3..0 of 0x22 keep their values.
    {"PowerEventsAll", {{0x22, 0x1F}}, [] { return flagsOf(ops.GetPowerEvents); }, 0xF},
    {"PowerEventBit3", {{0x22, 0x08}}, [] { return flagsOf(ops.GetPowerEvents); }, 0x8},
    {"PowerEventsIgnoreBits7To4", {{0x22, 0xF0}}, [] { return flagsOf(ops.GetPowerEvents); }, 0x0},
    // Bits 6..1 of 0x20 become 0x4000..0x200, bits 2..0 of 0x21 stay 4, 2, 1.
    {"OtherEventsAll", {{0x20, 0xFF}, {0x21, 0xFF}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x7E07},
    {"OtherEvent0x20Bit1", {{0x20, 0x02}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x200},
    {"OtherEvent0x20Bit6", {{0x20, 0x40}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x4000},
    {"OtherEvent0x21Bit2", {{0x21, 0x04}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x4},
    {"OtherEventsIgnoreTheRest", {{0x20, 0x81}, {0x21, 0xF8}}, [] { return flagsOf(ops.GetOtherEvents); }, 0x0},
    // Bits 2..0 of 0x03.
    {"StatusFlagsAll", {{0x03, 0xFF}}, [] { return flagsOf(ops.GetStatusFlags); }, 0x7},
    {"StatusFlagsSome", {{0x03, 0x05}}, [] { return flagsOf(ops.GetStatusFlags); }, 0x5},
    {"StatusFlagsNone", {{0x03, 0xF8}}, [] { return flagsOf(ops.GetStatusFlags); }, 0x0},

    // Bits 2, 1 and 0 of 0x1E.
    {"StatusASet", {{0x1E, 0x04}}, [] { return uint32_t{ops.TestStatusA()}; }, 1},
    {"StatusAClear", {{0x1E, 0xFB}}, [] { return uint32_t{ops.TestStatusA()}; }, 0},
    {"StatusBSet", {{0x1E, 0x02}}, [] { return uint32_t{ops.TestStatusB()}; }, 1},
    {"StatusBClear", {{0x1E, 0xFD}}, [] { return uint32_t{ops.TestStatusB()}; }, 0},
    {"StatusCSet", {{0x1E, 0x01}}, [] { return uint32_t{ops.TestStatusC()}; }, 1},
    {"StatusCClear", {{0x1E, 0xFE}}, [] { return uint32_t{ops.TestStatusC()}; }, 0},
    // 1 while bit 5 of 0x27 is clear.
    {"StatusDBitSet", {{0x27, 0x20}}, [] { return uint32_t{ops.TestStatusD()}; }, 0},
    {"StatusDBitClear", {{0x27, 0xDF}}, [] { return uint32_t{ops.TestStatusD()}; }, 1},
};

class PmicType1Values : public PmicTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(PmicType1Values, ComeFromTheRegisters) {
  const ValueCase& c = GetParam();
  bootCase(PmicType::Type1, c);
  EXPECT_EQ(run(c.operation), c.expected);
}

INSTANTIATE_TEST_SUITE_P(PmicType1, PmicType1Values, ::testing::ValuesIn(kValueCases), caseName<ValueCase>);

TEST_F(PmicType1, NullPointersAreRejectedAfterTheReadsThatComeFirst) {
  bootType1();
  // GetPowerEvents and GetStatusFlags read their register before they look at the
  // pointer; GetOtherEvents looks first.
  EXPECT_EQ(run([] { return ops.GetPowerEvents(nullptr); }), published::EFI_INVALID_PARAMETER);
  EXPECT_EQ(run([] { return ops.GetStatusFlags(nullptr); }), published::EFI_INVALID_PARAMETER);
  EXPECT_EQ(run([] { return ops.GetOtherEvents(nullptr); }), published::EFI_INVALID_PARAMETER);
  EXPECT_EQ(transfers(), (std::vector{R(A, 0x22, 0x00), R(A, 0x03, 0x00)}));
}

// --- The conversion ------------------------------------------------------------------

TEST_F(PmicType1, AConversionIsStartedPolledAndReadHighByteFirst) {
  bootType1({{0x72, 0x40}, {0x80, 0x02}, {0x81, 0x00}}, [](sim::Board& b) { b.pmic.conversionNs = 300'000; });
  // The result of the ended conversion.
  EXPECT_EQ(run([] { return ops.GetBatteryVoltage(); }), 2502);
  std::vector<Transfer> seen = transfers();
  ASSERT_GE(seen.size(), 5u);
  // Bit 0 set on top of what the register holds.
  EXPECT_EQ(seen[0], R(A, 0x72, 0x40));
  EXPECT_EQ(seen[1], W(A, 0x72, 0x41));
  // Polled while bit 0 reads 1, then the result, bits 9..8 first.
  std::vector<Transfer> polls(seen.begin() + 2, seen.end() - 2);
  ASSERT_GE(polls.size(), 2u);
  for (size_t i = 0; i + 1 < polls.size(); i++) {
    EXPECT_EQ(polls[i], R(A, 0x72, 0x41));
  }
  EXPECT_EQ(polls.back(), R(A, 0x72, 0x40));
  EXPECT_EQ(seen[seen.size() - 2], R(A, 0x80, 0x02));
  EXPECT_EQ(seen.back(), R(A, 0x81, 0x00));
}

TEST_F(PmicType1, AConversionThatNeverEndsGivesZeroAfter1000Polls) {
  struct Case {
    const char* what;
    std::function<void(sim::Board&)> board;
  };
  const Case cases[] = {
      {"never ends", [](sim::Board& b) { b.pmic.conversionNeverEnds = true; }},
      // A PMIC that stops answering reads 0xFF, whose bit 0 is set.
      {"stops answering",
       [](sim::Board& b) {
         b.i2c.faults = {{kPmicBus, A, 1, std::nullopt}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bootType1({}, c.board);
    // 0 after the bound, instead of a hang.
    EXPECT_EQ(run([] { return ops.GetBatteryVoltage(); }), 0);
    // The read before the start and the 1000 polls; the result is never read.
    EXPECT_EQ(queuedRegisters(), (std::vector<uint8_t>(1002, 0x72)));
  }
}

// --- Events and settings -------------------------------------------------------------

TEST_F(PmicType1, ClearingWritesOnesToTheEventRegisters) {
  bootType1({{0x20, 0x7E}, {0x21, 0x07}, {0x22, 0x0F}});
  EXPECT_EQ(run([] { return ops.ClearOtherEvents(); }), published::EFI_SUCCESS);
  // All ones to both registers of the other events clears them.
  EXPECT_EQ(transfers(), (std::vector{W(A, 0x20, 0xFF), W(A, 0x21, 0xFF)}));
  EXPECT_EQ(pmicRegister(A, 0x20), 0x00);
  EXPECT_EQ(pmicRegister(A, 0x21), 0x00);
  // The power events are another register.
  EXPECT_EQ(pmicRegister(A, 0x22), 0x0F);

  mark();
  EXPECT_EQ(run([] { return ops.ClearPowerEvents(); }), published::EFI_SUCCESS);
  // And all ones to 0x22 the power events.
  EXPECT_EQ(transfers(), (std::vector{W(A, 0x22, 0xFF)}));
  EXPECT_EQ(pmicRegister(A, 0x22), 0x00);
}

TEST_F(PmicType1, SaveAndRestoreTheLowNibbleOf0x26) {
  struct Case {
    uint8_t setting;
    uint8_t saved;
    uint8_t cleared;
    uint8_t restored;  // after RestoreSetting(0x15) on the setting as it was
  };
  // Every bit of the high nibble is kept, each of them set in one case or the other.
  for (const Case& c : {Case{0xA7, 0x07, 0xA0, 0xA5}, Case{0x5B, 0x0B, 0x50, 0x55}}) {
    SCOPED_TRACE(testing::Message() << std::hex << "register 0x26 at 0x" << int{c.setting});
    bootType1({{0x26, c.setting}});
    uint8_t saved = 0xEE;
    // The status of the write.
    EXPECT_EQ(run([&] { return ops.SaveSetting(&saved); }), published::EFI_SUCCESS);
    // The nibble is returned and cleared.
    EXPECT_EQ(saved, c.saved);
    EXPECT_EQ(transfers(), (std::vector{R(A, 0x26, c.setting), W(A, 0x26, c.cleared)}));
    EXPECT_EQ(pmicRegister(A, 0x26), c.cleared);

    bootType1({{0x26, c.setting}});
    EXPECT_EQ(run([] { return ops.RestoreSetting(0x15); }), published::EFI_SUCCESS);
    // Only the low nibble of the argument goes in.
    EXPECT_EQ(transfers(), (std::vector{R(A, 0x26, c.setting), W(A, 0x26, c.restored)}));
  }
}

TEST_F(PmicType1, GpiosKeepTheirHighBitsAndTakeTheTablesLowBits) {
  std::map<uint8_t, uint8_t> allOnes;
  for (uint8_t reg : {0x2B, 0x33, 0x2C, 0x34, 0x32, 0x3A, 0x3B, 0x43}) {
    allOnes[reg] = 0xFF;
  }
  bootType1(allOnes);
  // Always EFI_SUCCESS; the record argument is not used.
  EXPECT_EQ(run([] { return ops.ConfigureGpios(nullptr); }), published::EFI_SUCCESS);
  // Pin by pin: control 1 keeps bit 7, control 2 keeps bits 7..5.
  EXPECT_EQ(transfers(), (std::vector{R(A, 0x2B, 0xFF), W(A, 0x2B, 0x9E), R(A, 0x33, 0xFF), W(A, 0x33, 0xEE),
                                      R(A, 0x2C, 0xFF), W(A, 0x2C, 0x9E), R(A, 0x34, 0xFF), W(A, 0x34, 0xEE),
                                      R(A, 0x32, 0xFF), W(A, 0x32, 0x9E), R(A, 0x3A, 0xFF), W(A, 0x3A, 0xEE),
                                      R(A, 0x3B, 0xFF), W(A, 0x3B, 0xDE), R(A, 0x43, 0xFF), W(A, 0x43, 0xEE)}));
}

// --- Register tables -----------------------------------------------------------------

struct RegisterSetACase {
  const char* name;
  uint8_t identity;
  std::optional<PmicType> published;    // another module's table of this type is selected
  std::vector<Transfer> identityReads;  // the selection and PmicGetIdentity
  AppliedTable table;                   // applied, or only the board's registers
};

// Identities the probe would reject, reached through a published type-1 table.
std::vector<Transfer> identityOf(uint8_t identity) { return {R(A, 0x00, identity), R(A, 0x01, 0xB0)}; }
const AppliedTable kNoTable = {kRegulatorTable1.registers, {}};

const RegisterSetACase kRegisterSetACases[] = {
    {"Identity00", 0x00, std::nullopt, probes(0x00) + identityOf(0x00), kRegulatorTable1},
    {"Identity2B", 0x2B, std::nullopt, probes(0x2B) + identityOf(0x2B), kRegulatorTable1},
    {"Identity1F", 0x1F, std::nullopt, probes(0x1F) + identityOf(0x1F), kRegulatorTable2},
    // The probe rejects it, the fallback has no identity, and a failed identity counts
    // as 0x00.
    {"UnknownIdentityCountsAsZero", 0x10, std::nullopt, probes(0x10), kRegulatorTable1},
    // The type-5 identity of a PMIC that does not answer at 0x34 is 0xCF: no table.
    {"AnotherTypesIdentityAppliesNothing", 0x00, PmicType::Type5, {Nack(0x34), Nack(0x34)}, kNoTable},
    // Any identity but 0x00, 0x2B and 0x1F applies nothing, the neighbours included.
    {"Identity01AppliesNothing", 0x01, PmicType::Type1, identityOf(0x01), kNoTable},
    {"Identity1EAppliesNothing", 0x1E, PmicType::Type1, identityOf(0x1E), kNoTable},
    {"Identity20AppliesNothing", 0x20, PmicType::Type1, identityOf(0x20), kNoTable},
    {"Identity2AAppliesNothing", 0x2A, PmicType::Type1, identityOf(0x2A), kNoTable},
    {"Identity2CAppliesNothing", 0x2C, PmicType::Type1, identityOf(0x2C), kNoTable},
};

class PmicType1RegisterSetA : public PmicType1, public ::testing::WithParamInterface<RegisterSetACase> {};

TEST_P(PmicType1RegisterSetA, FollowsTheIdentityOfTheSelectedTable) {
  const RegisterSetACase& c = GetParam();
  bootType1(c.table.registers, [&](sim::Board& b) {
    b.pmic.identity = c.identity;
    if (c.published) {
      b.pmic.opsHob = sim::PmicOpsHobBoard{*c.published, false};
    }
  });
  EXPECT_EQ(run([] { return ops.ApplyRegisterSetA(); }), published::EFI_SUCCESS);
  // The identity as the selected table gives it, then the table of that identity,
  // register = value in order, or nothing.
  EXPECT_EQ(transfers(), c.identityReads + c.table.transfers);
}

INSTANTIATE_TEST_SUITE_P(PmicType1, PmicType1RegisterSetA, ::testing::ValuesIn(kRegisterSetACases),
                         caseName<RegisterSetACase>);

TEST_F(PmicType1, RegisterSetBCombinesEachEntryWithTheRegister) {
  const AppliedTable cases[] = {
      // Over 0xA5: the bits outside each mask are kept.
      combined({{0x19, 0xA5, 0xFF},
                {0x1A, 0xA5, 0xFF},
                {0x1B, 0xA5, 0xFF},
                {0x1C, 0xA5, 0xFF},
                {0x15, 0xA5, 0xFF},
                {0x16, 0xA5, 0xBF},
                {0x17, 0xA5, 0xA4},
                {0x18, 0xA5, 0xA4},
                {0x0F, 0xA5, 0xA0},
                {0x10, 0xA5, 0xA0},
                {0x0E, 0xA5, 0xB9},
                {0x11, 0xA5, 0xFF},
                {0x12, 0xA5, 0xAF},
                {0x13, 0xA5, 0xBF},
                {0x0B, 0xA5, 0xFF},
                {0x0C, 0xA5, 0xFF}}),
      // Over the complement of each entry's value (all ones where bits are cleared):
      // every bit of each mask changes.
      combined({{0x19, 0x00, 0xFF},
                {0x1A, 0x00, 0xFF},
                {0x1B, 0x00, 0xFF},
                {0x1C, 0x00, 0xFF},
                {0x15, 0x00, 0xFF},
                {0x16, 0xE0, 0xFF},
                {0x17, 0xFF, 0xFE},
                {0x18, 0xFF, 0xFE},
                {0x0F, 0xFF, 0xF8},
                {0x10, 0xFF, 0xF8},
                {0x0E, 0xC6, 0xB9},
                {0x11, 0x00, 0xFF},
                {0x12, 0xF0, 0xFF},
                {0x13, 0xC0, 0xFF},
                {0x0B, 0x00, 0xFF},
                {0x0C, 0x00, 0xFF}}),
  };
  for (const AppliedTable& c : cases) {
    SCOPED_TRACE(testing::Message() << "register 0x16 at 0x" << std::hex << int{c.registers.at(0x16)});
    bootType1(c.registers);
    EXPECT_EQ(run([] { return ops.ApplyRegisterSetB(); }), published::EFI_SUCCESS);
    // Sixteen entries in order, each register read and then written: fields set,
    // single bits and fields cleared.
    EXPECT_EQ(transfers(), c.transfers);
    // No semaphore outside the probe.
    EXPECT_EQ(semaphoreUse(), SemaphoreUse{});
  }
}

TEST_F(PmicType1, RegisterSetCSkipsItsMaskZeroEntriesWithoutAnAccess) {
  bootType1({{0xB4, 0xA8}, {0xB5, 0xA8}, {0xB6, 0xA8}, {0x14, 0xA8}});
  EXPECT_EQ(run([] { return ops.ApplyRegisterSetC(); }), published::EFI_SUCCESS);
  // Bit 3 cleared in 0xB4..0xB6, bits 2..0 set in 0x14; 0xB7..0xBA are never read
  // or written.
  EXPECT_EQ(transfers(), (std::vector{R(A, 0xB4, 0xA8), W(A, 0xB4, 0xA0), R(A, 0xB5, 0xA8), W(A, 0xB5, 0xA0),
                                      R(A, 0xB6, 0xA8), W(A, 0xB6, 0xA0), R(A, 0x14, 0xA8), W(A, 0x14, 0xAF)}));
}

struct BoardSettingsCase {
  const char* name;
  uint8_t identity;
  uint8_t revision;
  uint8_t regulator;  // register 0x23 afterwards
  std::vector<Transfer> secondary;
};

const BoardSettingsCase kBoardSettingsCases[] = {
    {"Identity2B", 0x2B, 0xB0, 0xC7, {W(S, 0xE0, 0x0C), R(S, 0xE0, 0x0C)}},
    {"Identity00", 0x00, 0xB0, 0xC7, {W(S, 0xDC, 0x0C), R(S, 0xDC, 0x0C)}},
    {"Identity1FRevisionB0", 0x1F, 0xB0, 0xCB, {W(S, 0xDC, 0x0C), R(S, 0xDC, 0x0C)}},
    {"Identity1FRevisionB1",
     0x1F,
     0xB1,
     0xCB,
     {W(S, 0xDC, 0x0C), R(S, 0xDC, 0x0C), W(S, 0xF9, 0xAD), W(S, 0xF9, 0xEB)}},
    {"Identity1FRevisionB2",
     0x1F,
     0xB2,
     0xCB,
     {W(S, 0xDC, 0x0C), R(S, 0xDC, 0x0C), W(S, 0xF9, 0xAD), W(S, 0xF9, 0xEB)}},
    // The trim needs identity 0x1F as well as the revision.
    {"Identity2BRevisionB1", 0x2B, 0xB1, 0xC7, {W(S, 0xE0, 0x0C), R(S, 0xE0, 0x0C)}},
    {"Identity00RevisionB1", 0x00, 0xB1, 0xC7, {W(S, 0xDC, 0x0C), R(S, 0xDC, 0x0C)}},
    // Identities next to 0x00, 0x1F and 0x2B: neither 0xC7, nor 0xE0, nor the trim.
    {"Identity01RevisionB0", 0x01, 0xB0, 0xCB, {W(S, 0xDC, 0x0C), R(S, 0xDC, 0x0C)}},
    {"Identity1ERevisionB1", 0x1E, 0xB1, 0xCB, {W(S, 0xDC, 0x0C), R(S, 0xDC, 0x0C)}},
    {"Identity20RevisionB1", 0x20, 0xB1, 0xCB, {W(S, 0xDC, 0x0C), R(S, 0xDC, 0x0C)}},
    {"Identity2ARevisionB1", 0x2A, 0xB1, 0xCB, {W(S, 0xDC, 0x0C), R(S, 0xDC, 0x0C)}},
    {"Identity2CRevisionB0", 0x2C, 0xB0, 0xCB, {W(S, 0xDC, 0x0C), R(S, 0xDC, 0x0C)}},
};

class PmicType1BoardSettings : public PmicType1, public ::testing::WithParamInterface<BoardSettingsCase> {};

TEST_P(PmicType1BoardSettings, FollowTheIdentityAndRevision) {
  const BoardSettingsCase& c = GetParam();
  bootType1(kBoardTable.registers, [&](sim::Board& b) {
    b.pmic.identity = c.identity;
    b.pmic.revision = c.revision;
    b.messageBus.port04Registers[0x06] = 0x00000001;
  });
  countDelaysInTicks();
  EXPECT_EQ(run([] { return ops.ApplyBoardSettings(); }), published::EFI_SUCCESS);
  // The table, the identity and revision, 0xC7 over the table's 0xCB for identities
  // 0x00 and 0x2B, and the identity and revision read again.
  std::vector<Transfer> primary = kBoardTable.transfers + std::vector{R(A, 0x00, c.identity), R(A, 0x01, c.revision)};
  if (c.regulator == 0xC7) {
    primary.push_back(W(A, 0x23, 0xC7));
  }
  primary.insert(primary.end(), {R(A, 0x00, c.identity), R(A, 0x01, c.revision)});
  EXPECT_EQ(transfersTo(A), primary);
  // The regulator value the PMIC is left with.
  EXPECT_EQ(pmicRegister(A, 0x23), c.regulator);
  // 0x0C to 0xE0 for identity 0x2B, else 0xDC, read back; the trim from revision 0xB1.
  EXPECT_EQ(transfersTo(S), c.secondary);
  EXPECT_EQ(machine().messageBus().get(0x04, 0x06), 0x0C000001u);
  // Then bits 27..26 of port-0x04 register 0x06 set, the rest kept, and the register
  // read once more; with the trim, a delay of 100 us after its second write comes
  // first.
  std::vector<Step> tail = {"port 0x04 register 0x06 read", "port 0x04 register 0x06 write 0xC000001",
                            "port 0x04 register 0x06 read"};
  if (c.secondary.size() == 4) {
    tail.insert(tail.begin(), {writeOf(S, 0xF9, 0xEB), waitOf(100)});
  }
  std::vector<Step> done = steps(100);
  ASSERT_GE(done.size(), tail.size());
  EXPECT_EQ(std::vector(done.end() - static_cast<ptrdiff_t>(tail.size()), done.end()), tail);
}

INSTANTIATE_TEST_SUITE_P(PmicType1, PmicType1BoardSettings, ::testing::ValuesIn(kBoardSettingsCases),
                         caseName<BoardSettingsCase>);

// --- Pre-memory setup ----------------------------------------------------------------

TEST_F(PmicType1, PreMemorySetupOfIdentity1FUnlocksThenRetriesUntil0x5FReadsBack) {
  bootType1({}, [](sim::Board& b) { b.pmic.identity = 0x1F; });
  countDelaysInTicks();
  EXPECT_EQ(run([] { return ops.PreMemorySetup(); }), published::EFI_SUCCESS);
  std::vector<Transfer> seen = transfers();
  std::vector<Transfer> expected =
      probes(0x1F) + std::vector{R(A, 0x00, 0x1F), R(A, 0x01, 0xB0), W(S, 0xFC, 0x59), W(S, 0xFC, 0x63),
                                 W(S, 0xFC, 0xFF), W(A, 0xF5, 0x50), W(A, 0x5F, 0x80), R(A, 0x5F, 0x80)};
  // The selection, the identity, the unlock sequence at the second address, 0xF5,
  // then 0x80 to 0x5F until it reads back.
  EXPECT_EQ(seen, expected);
  // In the module's order: each probe under the semaphore (type 1's too: request,
  // grant, read, release), then the rest without it, with 50 us after each unlock
  // write and after 0xF5.
  const Step wait = waitOf(50);
  const std::vector<Step> setup = {readOf(A, 0x00),        readOf(A, 0x01),
                                   writeOf(S, 0xFC, 0x59), wait,
                                   writeOf(S, 0xFC, 0x63), wait,
                                   writeOf(S, 0xFC, 0xFF), wait,
                                   writeOf(A, 0xF5, 0x50), wait,
                                   writeOf(A, 0x5F, 0x80), readOf(A, 0x5F)};
  EXPECT_EQ(steps(50), acquired() + std::vector<Step>{readOf(0x5E, 0x00)} + released() + acquired() +
                           std::vector<Step>{readOf(0x34, 0x03)} + released() + acquired() +
                           std::vector<Step>{readOf(A, 0x00)} + released() + setup);
}

TEST_F(PmicType1, PreMemorySetupSucceedsAlsoWhen0x5FNeverReadsBack) {
  struct Case {
    const char* what;
    std::optional<uint32_t> stopAcknowledgingFrom;
    bool bit0Stuck;                 // register 0x5F reads bit 0 set whatever is written
    std::vector<Transfer> attempt;  // what the PMIC saw of one attempt
  };
  const Case cases[] = {
      // From its 13th byte the PMIC acknowledges nothing: the probe and the identity
      // reads take 9, the write of 0xF5 three more. Each write is refused at its
      // address, and the read after it fails on the abort the write left.
      {"stops acknowledging", 13, false, {Nack(A)}},
      // 0x81 is not 0x80: a read-back that differs only in bit 0 is no match either.
      {"reads back 0x81", std::nullopt, true, {W(A, 0x5F, 0x80), R(A, 0x5F, 0x81)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bootType1({}, [&](sim::Board& b) {
      b.pmic.identity = 0x1F;
      if (c.stopAcknowledgingFrom) {
        b.i2c.faults = {{kPmicBus, A, c.stopAcknowledgingFrom, std::nullopt}};
      }
    });
    if (c.bit0Stuck) {
      sim::RegisterBlock& regs =
          dynamic_cast<sim::I2cRegisterDevice&>(machine().i2c().target(kPmicBus, A).device()).registers();
      regs.liveValue(0x5F, [&regs] { return regs.stored(0x5F) | 0x01; });
    }
    // Success all the same.
    EXPECT_EQ(run([] { return ops.PreMemorySetup(); }), published::EFI_SUCCESS);
    // One attempt and 20 retries of 0x80, each written and read back, after 0xF5.
    std::vector<uint8_t> values = {0x59, 0x63, 0xFF, 0x50};
    values.insert(values.end(), 21, 0x80);
    EXPECT_EQ(queuedValues(), values);
    std::vector<Transfer> attempts = {W(A, 0xF5, 0x50)};
    for (int attempt = 0; attempt < 21; attempt++) {
      attempts = attempts + c.attempt;
    }
    std::vector<Transfer> seen = transfersTo(A);
    ASSERT_GE(seen.size(), attempts.size());
    EXPECT_EQ(std::vector(seen.end() - static_cast<ptrdiff_t>(attempts.size()), seen.end()), attempts);
  }
}

TEST_F(PmicType1, PreMemorySetupTriesAtMost21TimesAndSucceedsEitherWay) {
  for (uint32_t verifiedAt : {20u, 21u, 22u}) {
    SCOPED_TRACE(testing::Message() << "verified at attempt " << verifiedAt);
    bootType1({}, [](sim::Board& b) { b.pmic.identity = 0x1F; });
    readsBackWrongUntil(A, 0x5F, verifiedAt);
    EXPECT_EQ(run([] { return ops.PreMemorySetup(); }), published::EFI_SUCCESS);
    // After the identity, the unlock and 0xF5, each attempt a write of 0x80 and its
    // read-back, up to the one that matches or the 21st.
    std::vector<Transfer> expected = probes(0x1F) + std::vector{R(A, 0x00, 0x1F), R(A, 0x01, 0xB0), W(S, 0xFC, 0x59),
                                                                W(S, 0xFC, 0x63), W(S, 0xFC, 0xFF), W(A, 0xF5, 0x50)};
    for (uint32_t attempt = 1; attempt <= std::min(verifiedAt, 21u); attempt++) {
      expected = expected + std::vector{W(A, 0x5F, 0x80), R(A, 0x5F, attempt == verifiedAt ? 0x80 : 0x81)};
    }
    EXPECT_EQ(transfers(), expected);
  }
}

TEST_F(PmicType1, PreMemorySetupDoesNothingForOtherIdentities) {
  struct Case {
    uint8_t identity;
    bool published;  // a published type-1 table reaches identities the probe rejects
  };
  for (const Case& c : {Case{0x00, false}, Case{0x2B, false}, Case{0x1E, true}, Case{0x20, true}}) {
    SCOPED_TRACE(testing::Message() << "identity 0x" << std::hex << int{c.identity});
    bootType1({}, [&](sim::Board& b) {
      b.pmic.identity = c.identity;
      if (c.published) {
        b.pmic.opsHob = sim::PmicOpsHobBoard{PmicType::Type1, false};
      }
    });
    // EFI_SUCCESS after the selection and the identity, and nothing written at either
    // address.
    EXPECT_EQ(run([] { return ops.PreMemorySetup(); }), published::EFI_SUCCESS);
    std::vector<Transfer> identity = {R(A, 0x00, c.identity), R(A, 0x01, 0xB0)};
    EXPECT_EQ(transfers(), c.published ? identity : probes(c.identity) + identity);
  }
}

TEST_F(PmicType1, PreMemorySetupIsUnsupportedWhileAnotherTypeIsSelected) {
  struct Case {
    const char* what;
    PmicType fitted;
    std::optional<PmicType> published;
    std::vector<Transfer> selection;
  };
  const Case cases[] = {
      {"type 5", PmicType::Type5, std::nullopt, {Nack(0x5E), R(0x34, 0x03, 0x51)}},
      {"type 6", PmicType::Type6, std::nullopt, {R(0x5E, 0x00, 0xC8)}},
      {"fallback", PmicType::None, std::nullopt, {Nack(0x5E), Nack(0x34), Nack(0x6E)}},
      // A type-1 PMIC on the bus, but another module's type-5 table selected.
      {"published type 5", PmicType::Type1, PmicType::Type5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bootWith(c.fitted, [&](sim::Board& b) {
      b.pmic.identity = c.fitted == PmicType::Type1 ? std::optional<uint8_t>(0x1F) : std::nullopt;
      if (c.published) {
        b.pmic.opsHob = sim::PmicOpsHobBoard{*c.published, false};
      }
    });
    // The selected table's type is not 1.
    EXPECT_EQ(run([] { return ops.PreMemorySetup(); }), published::EFI_UNSUPPORTED);
    // Only the selection's probes.
    EXPECT_EQ(transfers(), c.selection);
  }
}

}  // namespace
