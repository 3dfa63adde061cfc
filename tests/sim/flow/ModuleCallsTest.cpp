// The bench's calls of the module's published operations after the handoff: each
// PMIC operation through the table in PMIC_OPS_HOB, with what it returned and the
// register accesses it made, and the module's reset service through its PPI.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/BoardFile.h"
#include "flow/Flow.h"
#include "flow/ModuleCalls.h"
#include "pi/Names.h"
#include "pmic/PmicFixture.h"
#include "trace/TracePrinting.h"

namespace {

using namespace pmic_test;
using sim::PmicType;

// What a call returned, as the report shows its step: the status, with the note in
// parentheses, or the note alone when the call had no status.
std::string resultOf(const std::optional<EFI_STATUS>& status, const std::string& note) {
  if (!status) {
    return note;
  }
  return sim::statusName(*status) + (note.empty() ? "" : " (" + note + ")");
}

// Types 5 and 6 hold the bus-4 semaphore around each register access.
std::vector<Step> shared(const Step& access) { return acquired() + std::vector<Step>{access} + released(); }

struct CallCase {
  const char* name;
  PmicType type;
  // The registers at the PMIC's primary address when the call is made (and at
  // power-on, so that the converter and gauge results are the ones given).
  std::map<uint8_t, uint8_t> registers;
  const char* call;
  const char* result;
  std::vector<Step> steps;
};

void PrintTo(const CallCase& c, std::ostream* out) { *out << c.call; }

Step R1(uint8_t reg) { return readOf(kType1Address, reg); }
Step W1(uint8_t reg, uint8_t value) { return writeOf(kType1Address, reg, value); }
std::vector<Step> R5(uint8_t reg) { return shared(readOf(kType5Address, reg)); }
std::vector<Step> W5(uint8_t reg, uint8_t value) { return shared(writeOf(kType5Address, reg, value)); }
std::vector<Step> R6(uint8_t reg) { return shared(readOf(kType6Address, reg)); }
std::vector<Step> W6(uint8_t reg, uint8_t value) { return shared(writeOf(kType6Address, reg, value)); }

// Type 1's first register table (identity 0x00 and 0x2B): each register set to its value.
std::vector<Step> type1TableOne() {
  const std::pair<uint8_t, uint8_t> entries[] = {{0x94, 0x4C}, {0x95, 0x00}, {0x96, 0x4C}, {0x97, 0x00}, {0x99, 0x4C},
                                                 {0x9A, 0x00}, {0x9B, 0x4C}, {0x9C, 0x00}, {0x9E, 0xCD}, {0x9F, 0x08},
                                                 {0xA0, 0x4C}, {0xA1, 0x00}, {0x90, 0x3F}};
  std::vector<Step> steps;
  for (auto [reg, value] : entries) {
    steps = steps + std::vector<Step>{R1(reg), W1(reg, value)};
  }
  return steps;
}

const CallCase kCallCases[] = {
    // --- Type 1, at 0x6E (secondary 0x5E), without the semaphore --------------------
    {"Type1ReadRegister",
     PmicType::Type1,
     {{0x03, 0x05}},
     "PMIC_OPS.ReadRegister(0x03)",
     "EFI_SUCCESS (returned 0x05)",
     {R1(0x03)}},
    {"Type1WriteRegister", PmicType::Type1, {}, "PMIC_OPS.WriteRegister(0x23, 0xC7)", "EFI_SUCCESS", {W1(0x23, 0xC7)}},
    // The boot's board settings left 0x0C in secondary register 0xDC (identity 0x00).
    {"Type1ReadSecondaryRegister",
     PmicType::Type1,
     {},
     "PMIC_OPS.ReadSecondaryRegister(0xDC)",
     "EFI_SUCCESS (returned 0x0C)",
     {readOf(kType1Secondary, 0xDC)}},
    {"Type1WriteSecondaryRegister",
     PmicType::Type1,
     {},
     "PMIC_OPS.WriteSecondaryRegister(0xF9, 0xAD)",
     "EFI_SUCCESS",
     {writeOf(kType1Secondary, 0xF9, 0xAD)}},
    // Identity 0x00 (read through the selected table) applies table 1.
    {"Type1ApplyRegisterSetA",
     PmicType::Type1,
     {},
     "PMIC_OPS.ApplyRegisterSetA",
     "EFI_SUCCESS",
     std::vector<Step>{R1(0x00), R1(0x01)} + type1TableOne()},
    // Table 4: three bits cleared, four entries of mask 0 skipped without an access,
    // then bits 2..0 of 0x14 set.
    {"Type1ApplyRegisterSetC",
     PmicType::Type1,
     {{0xB4, 0xFF}, {0xB5, 0x08}, {0xB6, 0x00}, {0x14, 0x00}},
     "PMIC_OPS.ApplyRegisterSetC",
     "EFI_SUCCESS",
     {R1(0xB4), W1(0xB4, 0xF7), R1(0xB5), W1(0xB5, 0x00), R1(0xB6), W1(0xB6, 0x00), R1(0x14), W1(0x14, 0x07)}},
    {"Type1GetPowerEvents",
     PmicType::Type1,
     {{0x22, 0xFF}},
     "PMIC_OPS.GetPowerEvents",
     "EFI_SUCCESS (flags 0xF)",
     {R1(0x22)}},
    // Type 1 reads the register before it looks at the pointer.
    {"Type1GetPowerEventsWithoutFlags",
     PmicType::Type1,
     {},
     "PMIC_OPS.GetPowerEvents(NULL)",
     "EFI_INVALID_PARAMETER",
     {R1(0x22)}},
    {"Type1GetOtherEvents",
     PmicType::Type1,
     {{0x20, 0xFF}, {0x21, 0xFF}},
     "PMIC_OPS.GetOtherEvents",
     "EFI_SUCCESS (flags 0x7E07)",
     {R1(0x20), R1(0x21)}},
    {"Type1GetOtherEventsWithoutFlags",
     PmicType::Type1,
     {},
     "PMIC_OPS.GetOtherEvents(NULL)",
     "EFI_INVALID_PARAMETER",
     {}},
    {"Type1GetStatusFlags",
     PmicType::Type1,
     {{0x03, 0xFD}},
     "PMIC_OPS.GetStatusFlags",
     "EFI_SUCCESS (flags 0x5)",
     {R1(0x03)}},
    {"Type1TestStatusA",
     PmicType::Type1,
     {{0x1E, 0x04}},
     "PMIC_OPS.TestStatusA",
     "EFI_SUCCESS (returned 0x01)",
     {R1(0x1E)}},
    {"Type1TestStatusB",
     PmicType::Type1,
     {{0x1E, 0xFD}},
     "PMIC_OPS.TestStatusB",
     "EFI_SUCCESS (returned 0x00)",
     {R1(0x1E)}},
    {"Type1TestStatusC",
     PmicType::Type1,
     {{0x1E, 0x01}},
     "PMIC_OPS.TestStatusC",
     "EFI_SUCCESS (returned 0x01)",
     {R1(0x1E)}},
    // 1 when bit 5 of 0x27 is clear.
    {"Type1TestStatusD",
     PmicType::Type1,
     {{0x27, 0x20}},
     "PMIC_OPS.TestStatusD",
     "EFI_SUCCESS (returned 0x00)",
     {R1(0x27)}},
    {"Type1ClearOtherEvents",
     PmicType::Type1,
     {},
     "PMIC_OPS.ClearOtherEvents",
     "EFI_SUCCESS",
     {W1(0x20, 0xFF), W1(0x21, 0xFF)}},
    {"Type1ClearPowerEvents", PmicType::Type1, {}, "PMIC_OPS.ClearPowerEvents", "EFI_SUCCESS", {W1(0x22, 0xFF)}},
    // Registers 0x80 and 0x81 at 0x02 and 0x00 are 2502 mV; the conversion ends at once,
    // so the first poll of 0x72 finds bit 0 clear.
    {"Type1GetBatteryVoltage",
     PmicType::Type1,
     {{0x72, 0x00}, {0x80, 0x02}, {0x81, 0x00}},
     "PMIC_OPS.GetBatteryVoltage",
     "EFI_SUCCESS (returned 0x09C6)",
     {R1(0x72), W1(0x72, 0x01), R1(0x72), R1(0x80), R1(0x81)}},
    {"Type1SaveSetting",
     PmicType::Type1,
     {{0x26, 0xA7}},
     "PMIC_OPS.SaveSetting",
     "EFI_SUCCESS (saved 0x07)",
     {R1(0x26), W1(0x26, 0xA0)}},
    {"Type1RestoreSetting",
     PmicType::Type1,
     {{0x26, 0xA7}},
     "PMIC_OPS.RestoreSetting(0x15)",
     "EFI_SUCCESS",
     {R1(0x26), W1(0x26, 0xA5)}},
    {"Type1GetBatteryCapacity", PmicType::Type1, {}, "PMIC_OPS.GetBatteryCapacity", "slot empty", {}},

    // --- Type 5, at 0x34, each access under the semaphore ----------------------------
    {"Type5ReadRegister", PmicType::Type5, {}, "PMIC_OPS.ReadRegister(0x03)", "EFI_SUCCESS (returned 0x51)", R5(0x03)},
    {"Type5WriteRegister", PmicType::Type5, {}, "PMIC_OPS.WriteRegister(0x30, 0x32)", "EFI_SUCCESS", W5(0x30, 0x32)},
    {"Type5GetIdentity",
     PmicType::Type5,
     {{0x03, 0x71}},
     "PMIC_OPS.GetIdentity",
     "EFI_SUCCESS (identity 0x41, revision 0x03)",
     R5(0x03) + R5(0x03)},
    // A table holds the semaphore once, around all its entries.
    {"Type5ApplyRegisterSetA",
     PmicType::Type5,
     {{0x8F, 0x00}},
     "PMIC_OPS.ApplyRegisterSetA",
     "EFI_SUCCESS",
     acquired() + std::vector<Step>{readOf(kType5Address, 0x8F), writeOf(kType5Address, 0x8F, 0x04)} + released()},
    {"Type5ApplyRegisterSetB",
     PmicType::Type5,
     {{0x8F, 0x08}},
     "PMIC_OPS.ApplyRegisterSetB",
     "EFI_SUCCESS",
     acquired() + std::vector<Step>{readOf(kType5Address, 0x8F), writeOf(kType5Address, 0x8F, 0x0C)} + released()},
    {"Type5GetOtherEvents",
     PmicType::Type5,
     {{0x02, 0xE0}},
     "PMIC_OPS.GetOtherEvents",
     "EFI_SUCCESS (flags 0x1C)",
     R5(0x02)},
    // Type 5 refuses the pointer before it reads.
    {"Type5GetOtherEventsWithoutFlags",
     PmicType::Type5,
     {},
     "PMIC_OPS.GetOtherEvents(NULL)",
     "EFI_INVALID_PARAMETER",
     {}},
    {"Type5GetStatusFlags",
     PmicType::Type5,
     {{0x48, 0x08}, {0x49, 0x80}},
     "PMIC_OPS.GetStatusFlags",
     "EFI_SUCCESS (flags 0x5)",
     R5(0x48) + R5(0x49)},
    {"Type5TestStatusA",
     PmicType::Type5,
     {{0x01, 0x20}},
     "PMIC_OPS.TestStatusA",
     "EFI_SUCCESS (returned 0x01)",
     R5(0x01)},
    {"Type5TestStatusC",
     PmicType::Type5,
     {{0x00, 0xDF}},
     "PMIC_OPS.TestStatusC",
     "EFI_SUCCESS (returned 0x00)",
     R5(0x00)},
    // Bits 6..5 of 0x4C at 00 count when bit 0 of 0x02 is set.
    {"Type5TestStatusD",
     PmicType::Type5,
     {{0x4C, 0x00}, {0x02, 0x01}},
     "PMIC_OPS.TestStatusD",
     "EFI_SUCCESS (returned 0x01)",
     R5(0x4C) + R5(0x02)},
    {"Type5ClearOtherEvents", PmicType::Type5, {}, "PMIC_OPS.ClearOtherEvents", "EFI_SUCCESS", {}},
    {"Type5SaveSetting",
     PmicType::Type5,
     {{0x36, 0x0B}, {0x8F, 0x0C}},
     "PMIC_OPS.SaveSetting",
     "EFI_SUCCESS (saved 0x03)",
     R5(0x36) + W5(0x36, 0x03) + R5(0x8F) + W5(0x8F, 0x04)},
    {"Type5RestoreSetting",
     PmicType::Type5,
     {{0x36, 0x01}, {0x8F, 0x00}},
     "PMIC_OPS.RestoreSetting(0x02)",
     "EFI_SUCCESS",
     R5(0x36) + W5(0x36, 0x02) + R5(0x36) + W5(0x36, 0x0A) + R5(0x8F) + W5(0x8F, 0x08)},
    {"Type5GetBatteryCapacity",
     PmicType::Type5,
     {{0xB9, 0xD5}},
     "PMIC_OPS.GetBatteryCapacity",
     "EFI_SUCCESS (returned 0x55)",
     R5(0xB9)},
    {"Type5TestStatusB", PmicType::Type5, {}, "PMIC_OPS.TestStatusB", "slot empty", {}},

    // --- Type 6, at 0x5E, each access under the semaphore ----------------------------
    {"Type6ReadRegister", PmicType::Type6, {}, "PMIC_OPS.ReadRegister(0x00)", "EFI_SUCCESS (returned 0xC8)", R6(0x00)},
    {"Type6WriteRegister", PmicType::Type6, {}, "PMIC_OPS.WriteRegister(0x12, 0xE0)", "EFI_SUCCESS", W6(0x12, 0xE0)},
    {"Type6ApplyRegisterSetB",
     PmicType::Type6,
     {{0x02, 0x00}},
     "PMIC_OPS.ApplyRegisterSetB",
     "EFI_SUCCESS",
     acquired() + std::vector<Step>{readOf(kType6Address, 0x02), writeOf(kType6Address, 0x02, 0xC0)} + released()},
    {"Type6GetOtherEvents",
     PmicType::Type6,
     {{0x12, 0xE0}},
     "PMIC_OPS.GetOtherEvents",
     "EFI_SUCCESS (flags 0x1C)",
     R6(0x12)},
    {"Type6GetStatusFlags",
     PmicType::Type6,
     {{0x03, 0x30}},
     "PMIC_OPS.GetStatusFlags",
     "EFI_SUCCESS (flags 0x5)",
     R6(0x03)},
    {"Type6TestStatusC",
     PmicType::Type6,
     {{0x03, 0x20}},
     "PMIC_OPS.TestStatusC",
     "EFI_SUCCESS (returned 0x01)",
     R6(0x03)},
    // 1 when bit 0 of 0x03 is clear.
    {"Type6TestStatusD",
     PmicType::Type6,
     {{0x03, 0x01}},
     "PMIC_OPS.TestStatusD",
     "EFI_SUCCESS (returned 0x00)",
     R6(0x03)},
    {"Type6ClearOtherEvents", PmicType::Type6, {}, "PMIC_OPS.ClearOtherEvents", "EFI_SUCCESS", W6(0x12, 0xE0)},
    {"Type6ClearPowerEvents", PmicType::Type6, {}, "PMIC_OPS.ClearPowerEvents", "EFI_SUCCESS", W6(0x12, 0x1F)},
    // Registers 0x54 and 0x55 at 0x02 and 0x00 are 2399 mV.
    {"Type6GetBatteryVoltage",
     PmicType::Type6,
     {{0x54, 0x02}, {0x55, 0x00}},
     "PMIC_OPS.GetBatteryVoltage",
     "EFI_SUCCESS (returned 0x095F)",
     W6(0x50, 0xA1) + R6(0x50) + R6(0x54) + R6(0x55)},
    {"Type6SaveSetting", PmicType::Type6, {}, "PMIC_OPS.SaveSetting", "slot empty", {}},
};

class PublishedPmicCall : public PmicTest, public ::testing::WithParamInterface<CallCase> {};

// Booted to the handoff with the module's own table of the type in PMIC_OPS_HOB, the
// call returns what the type's registers say and makes exactly the accesses the
// operation is made of, in order.
TEST_P(PublishedPmicCall, ReturnsItsResultAndMakesItsAccesses) {
  const CallCase& c = GetParam();
  bootWith(c.type, [&](sim::Board& b) {
    b.pmic.registers = c.registers;
    b.pmic.opsHob = sim::PmicOpsHobBoard{.type = c.type};
    b.pmic.conversionNs = 0;
  });
  ASSERT_EQ(sim::runBoot(machine()).outcome, sim::Outcome::Handoff);
  uint8_t address = c.type == PmicType::Type1   ? kType1Address
                    : c.type == PmicType::Type5 ? kType5Address
                                                : kType6Address;
  sim::RegisterBlock& registers =
      dynamic_cast<sim::I2cRegisterDevice&>(machine().i2c().target(kPmicBus, address).device()).registers();
  for (auto [reg, value] : c.registers) {
    registers.set(reg, value);
  }
  mark();
  std::string problem;
  std::optional<sim::ModuleCall> call = sim::parseModuleCall(c.call, problem);
  ASSERT_TRUE(call) << problem;
  std::string note;
  std::optional<EFI_STATUS> status = run([&] { return sim::callModule(machine(), *call, note); });
  EXPECT_EQ(resultOf(status, note), c.result);
  EXPECT_EQ(steps(), c.steps);
}

INSTANTIATE_TEST_SUITE_P(ModuleCalls, PublishedPmicCall, ::testing::ValuesIn(kCallCases), caseName<CallCase>);

class ModuleCalls : public PmicTest {};

// The reset service the module installs writes 0x02, then 0x06 to the reset port, and
// the second write resets the board: nothing else reaches the ports, and it does not
// return.
TEST_F(ModuleCalls, ResetSystemThroughThePpiResetsTheBoard) {
  boot();
  ASSERT_EQ(sim::runBoot(machine()).outcome, sim::Outcome::Handoff);
  mark();
  std::string problem;
  std::optional<sim::ModuleCall> call = sim::parseModuleCall("EFI_PEI_RESET_PPI.ResetSystem", problem);
  ASSERT_TRUE(call) << problem;
  std::string note;
  std::optional<sim::BootStop> stop = runUntilStop([&] { sim::callModule(machine(), *call, note); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->outcome, sim::Outcome::Reset);
  std::vector<std::pair<uint32_t, uint64_t>> portWrites;
  for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Io)) {
    EXPECT_TRUE(e.write && e.width == 1) << sim::formatEntry(e);
    portWrites.emplace_back(e.address, e.value);
  }
  EXPECT_EQ(portWrites, (std::vector<std::pair<uint32_t, uint64_t>>{{0xCF9, 0x02}, {0xCF9, 0x06}}));
}

// The board's calls run after End of PEI, in order, each a step; the reset ends the
// boot there, and a call after it is not made.
TEST_F(ModuleCalls, BoardCallsRunAfterTheHandoffUntilAReset) {
  boot([](sim::Board& b) {
    sim::applyBoardSetting(b, "pmic.ops_hob=5");
    sim::applyBoardSetting(b,
                           "calls.after_handoff=[\"PMIC_OPS.ReadRegister(0x03)\", \"PMIC_OPS.TestStatusB\", "
                           "\"EFI_PEI_RESET_PPI.ResetSystem\", \"PMIC_OPS.TestStatusA\"]");
  });
  sim::BootResult result = sim::runBoot(machine());
  EXPECT_EQ(result.outcome, sim::Outcome::Reset);
  std::vector<std::string> after;
  bool handedOff = false;
  for (const sim::StepRecord& step : result.steps) {
    if (handedOff) {
      after.push_back(step.name + ": " + (step.status ? sim::statusName(*step.status) : "no status") + ", " +
                      step.note);
    }
    handedOff = handedOff || step.name == "End of PEI";
  }
  EXPECT_EQ(after, (std::vector<std::string>{"PMIC_OPS.ReadRegister(0x03): EFI_SUCCESS, returned 0x51",
                                             "PMIC_OPS.TestStatusB: no status, slot empty",
                                             "EFI_PEI_RESET_PPI.ResetSystem: no status, "}));
}

// Without a whole table in PMIC_OPS_HOB (none, or one slot short) a PMIC call is not
// made, and says why.
TEST_F(ModuleCalls, APmicCallNeedsAWholeTableInTheHob) {
  for (bool truncated : {false, true}) {
    SCOPED_TRACE(truncated ? "truncated" : "no HOB");
    boot([&](sim::Board& b) {
      if (truncated) {
        b.pmic.opsHob = sim::PmicOpsHobBoard{.type = PmicType::Type5, .truncated = true};
      }
    });
    ASSERT_EQ(sim::runBoot(machine()).outcome, sim::Outcome::Handoff);
    mark();
    std::string problem;
    std::optional<sim::ModuleCall> call = sim::parseModuleCall("PMIC_OPS.ReadRegister(0x03)", problem);
    ASSERT_TRUE(call) << problem;
    std::string note;
    EXPECT_EQ(sim::callModule(machine(), *call, note), std::nullopt);
    EXPECT_EQ(note, "no PMIC_OPS_HOB holds a whole table");
    EXPECT_EQ(steps(), std::vector<Step>{});
  }
}

// A call the module does not publish, or with arguments its operation does not take,
// is refused with the board file's position.
TEST(ModuleCallKey, RefusesWhatNoOperationTakes) {
  const std::pair<const char*, const char*> refused[] = {
      {"PMIC_OPS.ReadRegistr(0x03)", "did you mean 'PMIC_OPS.ReadRegister'"},
      {"PMIC_OPS.ReadRegister", "takes 1 argument, not 0"},
      {"PMIC_OPS.WriteRegister(0x20)", "takes 2 arguments, not 1"},
      {"PMIC_OPS.ReadRegister(0x100)", "'0x100' is no u8 value"},
      {"PMIC_OPS.ReadRegister(0x03", "does not end with ')'"},
      // Only the flags operations check their pointer.
      {"PMIC_OPS.GetIdentity(NULL)", "takes 0 arguments, not 1"},
  };
  for (auto [call, problem] : refused) {
    sim::Board board = sim::defaultBoard();
    try {
      sim::applyBoardSetting(board, std::string("calls.after_handoff=[\"") + call + "\"]");
      ADD_FAILURE() << call << " was taken";
    } catch (const sim::BoardError& error) {
      EXPECT_NE(std::string(error.what()).find(problem), std::string::npos) << call << ": " << error.what();
    }
  }
}

}  // namespace
