#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "PeiSupport.h"
#include "Pmic.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "pmic/PmicAccess.h"
#include "pmic/PmicFixture.h"

namespace {

using namespace pmic_test;
using sim::PmicType;

const PMIC_OPS* tableOf(PmicType type) {
  switch (type) {
    case PmicType::Type1: return &gPmicType1Ops;
    case PmicType::Type5: return &gPmicType5Ops;
    case PmicType::Type6: return &gPmicType6Ops;
    case PmicType::None: break;
  }
  return nullptr;
}

class PmicSelect : public PmicTest {};

// --- Selection by probing ----------------------------------------------------------

struct ProbeCase {
  const char* name;
  PmicType fitted;
  bool changeBoard;  // false: the default board as it is
  uint32_t selected;
  std::vector<Transfer> probes;
  // A second device on bus 4 that a later probe would also accept: address, the
  // register that probe reads, and the identity it finds there.
  std::optional<std::tuple<uint8_t, uint8_t, uint8_t>> alsoAnswering = std::nullopt;
};

const ProbeCase kProbeCases[] = {
    // The default board carries a type-5 PMIC: the type-6 probe finds nothing at 0x5E.
    {"DefaultBoard", PmicType::Type5, false, kPmicType5, {Nack(0x5E), R(0x34, 0x03, 0x51)}},
    {"Type6", PmicType::Type6, true, kPmicType6, {R(0x5E, 0x00, 0xC8)}},
    // Type 1's second address is the type-6 address; its register 0x00 is rejected.
    {"Type1", PmicType::Type1, true, kPmicType1, {R(0x5E, 0x00, 0x10), Nack(0x34), R(0x6E, 0x00, 0x00)}},
    {"NoPmic", PmicType::None, true, kPmicTypeNone, {Nack(0x5E), Nack(0x34), Nack(0x6E)}},
    // Two types would answer: the earlier in the list wins and the later is never read.
    {"Type6BeforeAType5", PmicType::Type6, true, kPmicType6, {R(0x5E, 0x00, 0xC8)}, {{0x34, 0x03, 0x51}}},
    {"Type5BeforeAType1", PmicType::Type5, true, kPmicType5, {Nack(0x5E), R(0x34, 0x03, 0x51)}, {{0x6E, 0x00, 0x2B}}},
    {"Type6BeforeAType1", PmicType::Type6, true, kPmicType6, {R(0x5E, 0x00, 0xC8)}, {{0x6E, 0x00, 0x00}}},
};

class PmicSelectProbe : public PmicTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(PmicSelectProbe, TakesTheFirstTypeWhoseProbeAnswers) {
  const ProbeCase& c = GetParam();
  if (c.changeBoard) {
    bootWith(c.fitted, [&](sim::Board& b) {
      if (c.alsoAnswering) {
        auto [address, reg, identity] = *c.alsoAnswering;
        b.i2c.devices.push_back({kPmicBus, address, "OTHER_PMIC", {{reg, "IDENTITY", identity}}});
      }
    });
  } else {
    boot();
  }
  const PMIC_OPS* ops = run([] { return GetPmicOps(); });
  // The table of the fitted type, or the fallback.
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->PmicType, c.selected);
  if (c.fitted != PmicType::None) {
    EXPECT_EQ(ops, tableOf(c.fitted));
  }
  // Type 6 first, then 5, then 1, each stopping at the first that answers.
  EXPECT_EQ(transfers(), c.probes);
  // Every probe takes the bus semaphore and gives it back.
  uint32_t probes = static_cast<uint32_t>(c.probes.size());
  EXPECT_EQ(semaphoreUse().writes, 2 * probes);
  EXPECT_FALSE(machine().messageBus().semaphoreOwned());
}

INSTANTIATE_TEST_SUITE_P(PmicBoards, PmicSelectProbe, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct IdentityCase {
  PmicType type;
  uint8_t identity;
  uint8_t answers;
};

TEST_F(PmicSelect, EachProbeAcceptsExactlyItsIdentities) {
  const IdentityCase cases[] = {
      // Type 6: bits 7..6 are 11 and bits 5..3 are 000 or 001.
      {PmicType::Type6, 0xC0, 1},
      {PmicType::Type6, 0xC8, 1},
      {PmicType::Type6, 0xCF, 1},
      {PmicType::Type6, 0xD0, 0},
      {PmicType::Type6, 0x80, 0},
      {PmicType::Type6, 0x88, 0},
      {PmicType::Type6, 0x48, 0},
      {PmicType::Type6, 0xE0, 0},
      {PmicType::Type6, 0xE8, 0},
      {PmicType::Type6, 0xFF, 0},
      // Type 5: value & 0xCF is 0x41, whatever the revision in bits 5..4.
      {PmicType::Type5, 0x51, 1},
      {PmicType::Type5, 0x71, 1},
      {PmicType::Type5, 0x41, 1},
      {PmicType::Type5, 0x61, 1},
      // Each bit of the mask 0xCF on the other side, one at a time.
      {PmicType::Type5, 0xC1, 0},
      {PmicType::Type5, 0x01, 0},
      {PmicType::Type5, 0x49, 0},
      {PmicType::Type5, 0x45, 0},
      {PmicType::Type5, 0x43, 0},
      {PmicType::Type5, 0x40, 0},
      {PmicType::Type5, 0x52, 0},
      {PmicType::Type5, 0xFF, 0},
      // Type 1: identity 0x00, 0x1F or 0x2B.
      {PmicType::Type1, 0x00, 1},
      {PmicType::Type1, 0x1F, 1},
      {PmicType::Type1, 0x2B, 1},
      // Next to each of them.
      {PmicType::Type1, 0x01, 0},
      {PmicType::Type1, 0x1E, 0},
      {PmicType::Type1, 0x20, 0},
      {PmicType::Type1, 0x2A, 0},
      {PmicType::Type1, 0x2C, 0},
      {PmicType::Type1, 0xFF, 0},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " identity 0x" << std::hex << int{c.identity});
    bootWith(c.type, [&](sim::Board& b) { b.pmic.identity = c.identity; });
    EXPECT_EQ(run([&] { return tableOf(c.type)->Probe(); }), c.answers);
    // One read of the identity register, under the semaphore, whatever it finds.
    const Transfer read = c.type == PmicType::Type6   ? R(0x5E, 0x00, c.identity)
                          : c.type == PmicType::Type5 ? R(0x34, 0x03, c.identity)
                                                      : R(0x6E, 0x00, c.identity);
    EXPECT_EQ(transfers(), std::vector{read});
    EXPECT_EQ(semaphoreUse().writes, 2u);
  }
}

TEST_F(PmicSelect, TheSelectionIsRepeatedOnEveryCall) {
  bootWith(PmicType::Type1, [](sim::Board& b) { b.pmic.registers[0x03] = 0x05; });
  std::vector<Transfer> probes = {R(0x5E, 0x00, 0x10), Nack(0x34), R(0x6E, 0x00, 0x00)};
  run([] { return PmicReadRegister(0x03) + PmicReadRegister(0x03); });
  // Nothing is remembered: each wrapper call probes again before its own access.
  EXPECT_EQ(transfers(), probes + std::vector{R(0x6E, 0x03, 0x05)} + probes + std::vector{R(0x6E, 0x03, 0x05)});
}

// --- A table published by another module -------------------------------------------

struct HobCase {
  const char* name;
  PmicType fitted;
  PmicType published;
};

const HobCase kHobCases[] = {
    {"Type6OverType5", PmicType::Type5, PmicType::Type6},
    {"Type5OverType1", PmicType::Type1, PmicType::Type5},
    {"Type1OnAnEmptyBus", PmicType::None, PmicType::Type1},
};

class PmicSelectHob : public PmicTest, public ::testing::WithParamInterface<HobCase> {};

TEST_P(PmicSelectHob, TheHobsTableIsUsedWithoutProbing) {
  const HobCase& c = GetParam();
  bootWith(c.fitted, [&](sim::Board& b) { b.pmic.opsHob = sim::PmicOpsHobBoard{c.published, false}; });
  auto [ops, data] = run([] {
    return std::pair{GetPmicOps(),
                     static_cast<const PMIC_OPS*>(GuidHobData(FindFirstGuidHob(&published::kPmicOpsHob)))};
  });
  // The table inside the HOB, whatever PMIC is on the bus.
  EXPECT_EQ(ops, data);
  EXPECT_EQ(std::memcmp(ops, tableOf(c.published), sizeof(PMIC_OPS)), 0);
  // No probe: nothing on bus 4 and no semaphore.
  EXPECT_TRUE(transfers().empty());
  EXPECT_EQ(semaphoreUse(), SemaphoreUse{});
}

INSTANTIATE_TEST_SUITE_P(PmicBoards, PmicSelectHob, ::testing::ValuesIn(kHobCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PmicSelect, AHobTooShortForAWholeTableIsIgnored) {
  bootWith(PmicType::Type5, [](sim::Board& b) { b.pmic.opsHob = sim::PmicOpsHobBoard{PmicType::Type6, true}; });
  const PMIC_OPS* ops = run([] { return GetPmicOps(); });
  // One slot short: the probes run and find the fitted type 5.
  EXPECT_EQ(ops, &gPmicType5Ops);
  EXPECT_EQ(transfers(), (std::vector{Nack(0x5E), R(0x34, 0x03, 0x51)}));
}

TEST_F(PmicSelect, TheFirstPublishedTableWins) {
  // Two modules published a table, type 1 first, then type 6; the bus carries a type 5.
  bootWith(PmicType::Type5, [](sim::Board& b) { b.pmic.opsHob = sim::PmicOpsHobBoard{PmicType::Type1, false}; });
  const EFI_GUID pmicOpsHob = {0x389DF924, 0x829C, 0x4EF5, {0xB9, 0xCE, 0x9C, 0xD0, 0x65, 0x28, 0x87, 0xEA}};
  void* second = run([&] { return AddGuidDataHob(&pmicOpsHob, &gPmicType6Ops, sizeof(PMIC_OPS)); });
  ASSERT_NE(second, nullptr);
  mark();
  const PMIC_OPS* ops = run([] { return GetPmicOps(); });
  // The data of the first HOB, 0x18 bytes into it, not the second's.
  EXPECT_EQ(ops, static_cast<const PMIC_OPS*>(GuidHobData(FindFirstGuidHob(&pmicOpsHob))));
  EXPECT_NE(static_cast<const void*>(ops), second);
  EXPECT_EQ(std::memcmp(ops, &gPmicType1Ops, sizeof(PMIC_OPS)), 0);
  // No probe.
  EXPECT_TRUE(transfers().empty());
  EXPECT_EQ(semaphoreUse(), SemaphoreUse{});
}

// --- The fallback ------------------------------------------------------------------

TEST_F(PmicSelect, WithoutAnAnsweringPmicTheWrappersGiveTheirEmptySlotValues) {
  bootWith(PmicType::None);
  constexpr uint8_t kUntouched = 0xEE;
  struct Call {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t result;
  };
  uint8_t identity = kUntouched;
  uint8_t revision = kUntouched;
  const Call calls[] = {
      {"PmicGetBatteryVoltage", [] { return PmicGetBatteryVoltage(); }, 0xFF},
      {"PmicGetIdentity", [&] { return PmicGetIdentity(&identity, &revision); }, published::EFI_UNSUPPORTED},
      {"PmicPreMemorySetup", [] { return PmicPreMemorySetup(); }, published::EFI_UNSUPPORTED},
      {"PmicWriteRegister", [] { return PmicWriteRegister(0x30, 0x32); }, published::EFI_SUCCESS},
      {"PmicReadRegister", [] { return PmicReadRegister(0x30); }, 0},
      {"TestStatusB", [] { return GetPmicOps()->TestStatusB(); }, 1},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    mark();
    // The value a wrapper gives for an empty slot, or the fallback slot's own.
    EXPECT_EQ(run(c.call), c.result);
    // Only the three probes reach the bus; the fallback's slots touch nothing.
    EXPECT_EQ(transfers(), (std::vector{Nack(0x5E), Nack(0x34), Nack(0x6E)}));
  }
  // An empty GetIdentity slot leaves the outputs alone.
  EXPECT_EQ(identity, kUntouched);
  EXPECT_EQ(revision, kUntouched);

  // A table another module published with every slot empty: each wrapper gives its
  // empty-slot value, the register access ones included, and nothing is probed.
  bootWith(PmicType::Type5);
  const EFI_GUID pmicOpsHob = {0x389DF924, 0x829C, 0x4EF5, {0xB9, 0xCE, 0x9C, 0xD0, 0x65, 0x28, 0x87, 0xEA}};
  PMIC_OPS empty{};
  empty.I2cBus = 4;
  empty.PmicType = 5;
  run([&] { return AddGuidDataHob(&pmicOpsHob, &empty, sizeof empty); });
  mark();
  const Call emptySlots[] = {
      {"PmicReadRegister", [] { return PmicReadRegister(0x30); }, 0xFF},
      {"PmicWriteRegister", [] { return PmicWriteRegister(0x30, 0x32); }, 0xFF},
      {"PmicGetIdentity", [&] { return PmicGetIdentity(&identity, &revision); }, published::EFI_UNSUPPORTED},
      {"PmicGetBatteryVoltage", [] { return PmicGetBatteryVoltage(); }, 0xFF},
      {"PmicPreMemorySetup", [] { return PmicPreMemorySetup(); }, published::EFI_UNSUPPORTED},
  };
  for (const Call& c : emptySlots) {
    SCOPED_TRACE(std::string("published, ") + c.what);
    EXPECT_EQ(run(c.call), c.result);
  }
  EXPECT_TRUE(transfers().empty());
  EXPECT_EQ(identity, kUntouched);
}

// --- The table format --------------------------------------------------------------

// Which slots of the 25 from ReadRegister (0x08) to PreMemorySetup (0x68) a table fills.
struct FormatCase {
  const char* name;
  PmicType board;  // the fallback is reached on a board without a PMIC
  uint8_t header[4];
  uint32_t type;
  const char* slots;
};

TEST_F(PmicSelect, EveryTableHasItsHeaderAndExactlyItsSlots) {
  const FormatCase cases[] = {
      {"type 6", PmicType::Type6, {0x04, 0x5E, 0x5E, 0x00}, 6, "xx--xx--x-xxxx--xxxxx---x"},
      {"type 5", PmicType::Type5, {0x04, 0x34, 0x34, 0x00}, 5, "xx--xxxxx-xxxxx-xxxxxxxxx"},
      {"type 1", PmicType::Type1, {0x04, 0x5E, 0x6E, 0x00}, 1, "xxxxxxxxxxxxxxxxxxxxxxx-x"},
      {"fallback", PmicType::None, {0x04, 0x5E, 0x5E, 0x00}, 0xFE, "xx--x----------x---------"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    bootWith(c.board);
    const PMIC_OPS* ops = run([] { return GetPmicOps(); });
    auto* bytes = reinterpret_cast<const uint8_t*>(ops);
    // Bus, secondary address, primary address, reserved, then the type number.
    EXPECT_EQ(std::memcmp(bytes, c.header, 4), 0);
    EXPECT_EQ(ops->PmicType, c.type);
    std::string filled;
    for (uint32_t offset = offsetof(PMIC_OPS, ReadRegister); offset <= offsetof(PMIC_OPS, PreMemorySetup);
         offset += 4) {
      uint32_t slot;
      std::memcpy(&slot, bytes + offset, sizeof slot);
      filled += slot != 0 ? 'x' : '-';
    }
    EXPECT_EQ(filled, c.slots);
  }
}

}  // namespace
