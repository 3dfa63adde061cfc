#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Pmic.h"
#include "pi/PublishedValues.h"
#include "pmic/PmicAccess.h"
#include "pmic/PmicFixture.h"

namespace {

using namespace pmic_test;
using sim::PmicType;

class PmicAccess : public PmicTest {};

// The two ways a table reaches its registers: under the semaphore at 0x34 (types 5
// and 6), or directly at 0x6E (type 1).
struct AccessKind {
  const char* name;
  PmicType board;
  PMIC_TABLE_ACCESS access;
};

const AccessKind kShared = {"shared", PmicType::Type5, {kType5Address, true}};
const AccessKind kDirect = {"direct", PmicType::Type1, {kType1Address, false}};
const AccessKind kAccessKinds[] = {kShared, kDirect};

// A plain register both PMICs have.
constexpr uint8_t kRegister = 0x12;

// --- The walker --------------------------------------------------------------------

struct WalkerCase {
  const char* name;
  uint32_t operation;
  uint8_t mask;
  uint8_t value;
  uint8_t current;
  std::optional<uint8_t> written;  // nothing: the entry is skipped
};

const WalkerCase kWalkerCases[] = {
    {"SetFieldTakesTheMaskedValue", kPmicSetField, 0x1F, 0x16, 0xFF, 0xF6},
    {"KeepOnlyClearsBitsOutsideTheMaskedValue", kPmicKeepOnly, 0xF0, 0x3C, 0xFF, 0x30},
    {"SetBitsSetsTheMaskedValuesOnes", kPmicSetBits, 0x20, 0x20, 0x00, 0x20},
    {"ClearBitsClearsTheMask", kPmicClearBits, 0x01, 0x01, 0xFF, 0xFE},
    {"AnUnchangedValueIsWrittenAnyway", kPmicSetField, 0xFF, 0x5A, 0x5A, 0x5A},
    {"AnUnknownOperationIsSkipped", 4, 0xFF, 0x00, 0x77, std::nullopt},
    {"MaskZeroIsSkipped", kPmicSetField, 0x00, 0xFF, 0x77, std::nullopt},
};

class PmicWalker : public PmicTest, public ::testing::WithParamInterface<WalkerCase> {};

TEST_P(PmicWalker, CombinesTheEntryWithTheRegister) {
  const WalkerCase& c = GetParam();
  const PMIC_REGISTER_SETTING table[] = {{kRegister, c.operation, c.mask, c.value}};
  for (const AccessKind& kind : kAccessKinds) {
    SCOPED_TRACE(kind.name);
    bootWith(kind.board, [&](sim::Board& b) { b.pmic.registers[kRegister] = c.current; });
    uint8_t address = kind.access.Address;
    // Always EFI_SUCCESS.
    EXPECT_EQ(run([&] { return ApplyRegisterTable(&kind.access, table, 1); }), published::EFI_SUCCESS);

    std::vector<Transfer> expected;
    // Under the semaphore every entry's register is read, even one then skipped;
    // directly, a skipped entry makes no access at all.
    if (kind.access.HoldsBusSemaphore || c.written) {
      expected.push_back(R(address, kRegister, c.current));
    }
    if (c.written) {
      expected.push_back(W(address, kRegister, *c.written));
    }
    EXPECT_EQ(transfers(), expected);
    // The register holds the combined content, or what it held.
    EXPECT_EQ(pmicRegister(address, kRegister), c.written.value_or(c.current));
    // One acquisition for the whole table, or none.
    EXPECT_EQ(semaphoreUse().writes, kind.access.HoldsBusSemaphore ? 2u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(PmicOperations, PmicWalker, ::testing::ValuesIn(kWalkerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PmicAccess, ATableIsAppliedInOrderUnderOneAcquisition) {
  bootWith(PmicType::Type5, [](sim::Board& b) { b.pmic.registers = {{0x12, 0x0F}, {0x13, 0xF0}}; });
  const PMIC_REGISTER_SETTING table[] = {
      {0x13, kPmicSetBits, 0x01, 0x01}, {0x12, kPmicClearBits, 0x03, 0x00}, {0x13, kPmicClearBits, 0x80, 0x00}};
  run([&] { return ApplyRegisterTable(&kShared.access, table, EntryCount(table)); });
  // Entry by entry, each read afresh: 0x13 sees its own first change.
  EXPECT_EQ(transfers(), (std::vector{R(0x34, 0x13, 0xF0), W(0x34, 0x13, 0xF1), R(0x34, 0x12, 0x0F),
                                      W(0x34, 0x12, 0x0C), R(0x34, 0x13, 0xF1), W(0x34, 0x13, 0x71)}));
  // Requested once and released once for three entries.
  EXPECT_EQ(semaphoreUse().writes, 2u);
}

TEST_F(PmicAccess, AnEmptyTableOnlyTakesAndReleasesTheSemaphore) {
  for (const AccessKind& kind : kAccessKinds) {
    SCOPED_TRACE(kind.name);
    bootWith(kind.board);
    const PMIC_REGISTER_SETTING table[] = {{kRegister, kPmicSetField, 0xFF, 0xFF}};
    EXPECT_EQ(run([&] { return ApplyRegisterTable(&kind.access, table, 0); }), published::EFI_SUCCESS);
    // Nothing is written; types 5 and 6 still take the semaphore and give it back.
    EXPECT_TRUE(transfers().empty());
    EXPECT_EQ(semaphoreUse().writes, kind.access.HoldsBusSemaphore ? 2u : 0u);
    EXPECT_FALSE(machine().messageBus().semaphoreOwned());
  }
}

TEST_F(PmicAccess, AnUnreadableRegisterCombinesWith0xFFAndIsStillWritten) {
  const PMIC_REGISTER_SETTING table[] = {
      {0x12, kPmicSetField, 0x0C, 0x0C}, {0x13, kPmicClearBits, 0x01, 0x01}, {0x17, kPmicSetField, 0x00, 0x00}};
  for (const AccessKind& kind : kAccessKinds) {
    SCOPED_TRACE(kind.name);
    bootWith(kind.board, [&](sim::Board& b) { b.i2c.faults = {{kPmicBus, kind.access.Address, 1, std::nullopt}}; });
    EXPECT_EQ(run([&] { return ApplyRegisterTable(&kind.access, table, EntryCount(table)); }), published::EFI_SUCCESS);
    // Each entry with a mask is read (and fails), then written with the content
    // combined from 0xFF; the mask-0 entry is read only under the semaphore.
    std::vector<uint8_t> opened = {0x12, 0x12, 0x13, 0x13};
    if (kind.access.HoldsBusSemaphore) {
      opened.push_back(0x17);
    }
    EXPECT_EQ(queuedRegisters(), opened);
    EXPECT_EQ(queuedValues(), (std::vector<uint8_t>{0xFF, 0xFE}));
  }
}

TEST_F(PmicAccess, AFailedReadGives0xFF) {
  bootWith(PmicType::Type5, [](sim::Board& b) { b.i2c.faults = {{kPmicBus, kType5Address, 1, std::nullopt}}; });
  // Both the plain and the semaphore-holding read give 0xFF for a PMIC that does not
  // answer.
  EXPECT_EQ(run([] { return ReadPmicByte(kType5Address, 0x03); }), 0xFF);
  EXPECT_EQ(run([] { return ReadPmicByteShared(kType5Address, 0x03); }), 0xFF);
}

// --- The bus-4 semaphore -----------------------------------------------------------

TEST_F(PmicAccess, TheSemaphoreIsHeldAroundEachSharedAccess) {
  for (uint32_t grantAfter : {0u, 1u, 5u}) {
    SCOPED_TRACE(testing::Message() << "granted after " << grantAfter << " polls");
    bootWith(PmicType::Type5, [&](sim::Board& b) { b.messageBus.semaphoreGrantAfterPolls = grantAfter; });
    measureTsc();
    // The register is read.
    EXPECT_EQ(run([] { return gPmicType5Ops.ReadRegister(0x03); }), 0x51);
    // Read, request, the polls up to the grant, then read and clear bit 0.
    EXPECT_EQ(semaphoreUse(), (SemaphoreUse{1 + (grantAfter + 1) + 1, 2}));
    EXPECT_FALSE(machine().messageBus().semaphoreOwned());

    // The transfer lies between the grant and the release.
    const std::vector<sim::TraceEntry> entries = machine().trace().expand();
    auto isSemaphore = [](const sim::TraceEntry& e) {
      return e.sideband() && e.sideband()->port == kSemaphorePort && e.address == kSemaphoreRegister;
    };
    size_t transfer = 0;
    size_t lastPoll = 0;
    size_t release = 0;
    for (size_t i = 0; i < entries.size(); i++) {
      if (entries[i].space == sim::Space::I2c) {
        transfer = i;
      } else if (isSemaphore(entries[i]) && !entries[i].write && transfer == 0) {
        lastPoll = i;
      } else if (isSemaphore(entries[i]) && entries[i].write && transfer != 0) {
        release = i;
      }
    }
    EXPECT_LT(lastPoll, transfer);
    EXPECT_LT(transfer, release);
  }
}

TEST_F(PmicAccess, ASemaphoreNeverGrantedDelaysEachAccessByAbout3msAndTheAccessHappens) {
  bootWith(PmicType::Type5, [](sim::Board& b) { b.messageBus.semaphoreNeverGranted = true; });
  countDelaysInTicks();
  // The read goes ahead unprotected.
  EXPECT_EQ(run([] { return gPmicType5Ops.ReadRegister(0x03); }), 0x51);
  // Request, 299 polls, the release on giving up and the read after it, then the
  // access's own release.
  EXPECT_EQ(semaphoreUse(), (SemaphoreUse{1 + 299 + 1 + 1 + 1, 3}));
  // In order: the request, 300 waits of 10 us with a poll after each but the last,
  // the release and the read after it, and only then the register read.
  std::vector<Step> expected = {"semaphore read", "semaphore write 0x2"};
  for (int wait = 1; wait < 300; wait++) {
    expected.insert(expected.end(), {waitOf(10), "semaphore read"});
  }
  expected.insert(expected.end(), {waitOf(10), "semaphore read", "semaphore write 0x2", "semaphore read"});
  std::vector<Step> done = steps(10);
  ASSERT_GT(done.size(), expected.size());
  EXPECT_EQ(std::vector(done.begin(), done.begin() + static_cast<ptrdiff_t>(expected.size())), expected);
  std::erase(done, waitOf(10));
  EXPECT_EQ(done[2 + 299 + 3], readOf(0x34, 0x03));
}

// The grant is polled after each of the first 299 of 300 waits of 10 us.
struct GrantCase {
  const char* name;
  std::optional<uint32_t> grantedAtPoll;  // nothing: never granted
  uint32_t otherBits;                     // of register 0x07, kept by every write
  EFI_STATUS status;
};

const GrantCase kGrantCases[] = {
    {"AtTheFirstPoll", 1, 0, published::EFI_SUCCESS},
    {"AtTheFirstPollOtherBitsKept", 1, 0xA0, published::EFI_SUCCESS},
    {"AtPoll298", 298, 0, published::EFI_SUCCESS},
    {"AtPoll299TheLast", 299, 0, published::EFI_SUCCESS},
    // The 300th wait is followed by no poll: too late.
    {"AtPoll300TooLate", 300, 0, published::EFI_NO_RESPONSE},
    {"Never", std::nullopt, 0, published::EFI_NO_RESPONSE},
    {"NeverOtherBitsKept", std::nullopt, 0xA0, published::EFI_NO_RESPONSE},
};

class PmicSemaphore : public PmicTest, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(PmicSemaphore, AcquireWaitsForTheGrantAtMost300TimesAndHoldsNothingWhenRefused) {
  const GrantCase& c = GetParam();
  bootWith(PmicType::Type5, [&](sim::Board& b) {
    b.messageBus.semaphoreNeverGranted = !c.grantedAtPoll;
    b.messageBus.semaphoreGrantAfterPolls = c.grantedAtPoll.value_or(1) - 1;
    b.messageBus.port04Registers[kSemaphoreRegister] = c.otherBits;
  });
  countDelaysInTicks();
  // EFI_NO_RESPONSE once the 300 waits are spent.
  EXPECT_EQ(run([] { return AcquirePmicBus(); }), c.status);
  // Granted, the host owns the bus until ReleasePmicBus; refused, it holds nothing.
  EXPECT_EQ(machine().messageBus().semaphoreOwned(), c.status == published::EFI_SUCCESS);
  run([] { return ReleasePmicBus(), 0; });
  EXPECT_FALSE(machine().messageBus().semaphoreOwned());

  // The request (bit 1 set on what the register holds), a wait of 10 us before each
  // poll up to the grant; refused, a 300th wait, the release and one more read. Then
  // ReleasePmicBus: read, bit 0 cleared.
  const std::string request = "semaphore write " + sim::hex(c.otherBits | 0x2);
  std::vector<Step> expected = {"semaphore read", request};
  uint32_t polls = c.status == published::EFI_SUCCESS ? *c.grantedAtPoll : 299;
  for (uint32_t poll = 0; poll < polls; poll++) {
    expected.insert(expected.end(), {waitOf(10), "semaphore read"});
  }
  if (c.status != published::EFI_SUCCESS) {
    expected.insert(expected.end(), {waitOf(10), "semaphore read", request, "semaphore read"});
  }
  expected.insert(expected.end(), {"semaphore read", request});
  EXPECT_EQ(steps(10), expected);
}

INSTANTIATE_TEST_SUITE_P(PmicAccess, PmicSemaphore, ::testing::ValuesIn(kGrantCases), caseName<GrantCase>);

// A shared write returns once its bytes are queued; the semaphore goes back only once
// they are on the wire, so the other master, which takes bus 4 at the release, never
// meets them. From the value's command on: polls of the 32-bit status 10 us apart
// while the master is active, the transfer, one poll finding the bus idle, the
// release (read and write of register 0x07 through the window) and the other master.
TEST_F(PmicAccess, ASharedWriteGivesTheSemaphoreBackOnlyOnceItIsOnTheWire) {
  struct Case {
    const char* name;
    PmicType type;
    uint8_t address;
    uint8_t reg;
    EFI_STATUS (*write)();
  };
  static const PMIC_REGISTER_SETTING kSetRegister12[] = {{0x12, kPmicSetField, 0xFF, 0x32}};
  const Case cases[] = {
      {"type 5", PmicType::Type5, kType5Address, 0x12, [] { return gPmicType5Ops.WriteRegister(0x12, 0x32); }},
      {"type 6", PmicType::Type6, kType6Address, 0x10, [] { return gPmicType6Ops.WriteRegister(0x10, 0x32); }},
      {"type 5 table", PmicType::Type5, kType5Address, 0x12,
       [] {
         const PMIC_TABLE_ACCESS access = {kType5Address, true};
         return ApplyRegisterTable(&access, kSetRegister12, 1);
       }},
  };
  constexpr uint32_t kStatus = 0xFE950070;
  auto mmio = [](char direction, uint32_t address, uint32_t value) {
    char text[40];
    std::snprintf(text, sizeof text, "mmio %c %08x %08x", direction, address, value);
    return std::string(text);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bootWith(c.type, [](sim::Board& b) { b.messageBus.otherMasterBusUs = 50; });
    measureTsc();
    EXPECT_EQ(run(c.write), published::EFI_SUCCESS);

    // What the bus, the window and the bench saw, without the delay's own reads.
    std::vector<std::string> seen;
    for (const sim::TraceEntry& e : accessesSinceMark()) {
      if (e.space == sim::Space::Mmio) {
        seen.push_back(mmio(e.write ? 'W' : 'R', e.address, static_cast<uint32_t>(e.value)));
      } else if (e.space == sim::Space::MessageBus) {
        seen.push_back(std::string("msgbus ") + (e.write ? "W " : "R ") + std::to_string(e.value));
      } else if (e.space == sim::Space::I2c || e.space == sim::Space::Bench) {
        seen.emplace_back(e.detail);
      }
    }
    const std::string valueCommand = mmio('W', 0xFE950010, 0x232);
    auto from = std::find(seen.rbegin(), seen.rend(), valueCommand);
    ASSERT_NE(from, seen.rend());
    std::vector<std::string> tail(from.base() - 1, seen.end());

    // [S][addr+W][reg][32][P]: 29 bits of 2.53 us from the register byte, which went
    // out 3.1 us before the value: four polls find the value still queued (0x23),
    // three find the FIFO empty with the STOP still to come (0x27).
    std::vector<std::string> expected = {valueCommand};
    expected.insert(expected.end(), 4, mmio('R', kStatus, 0x23));
    expected.insert(expected.end(), 3, mmio('R', kStatus, 0x27));
    char transfer[96];
    std::snprintf(transfer, sizeof transfer, "bus 4 addr 0x%02x reg 0x%02x <- 0x32 ack | S %02x+W A %02x A 32 A P",
                  c.address, c.reg, c.address, c.reg);
    expected.push_back(transfer);
    expected.push_back(mmio('R', kStatus, 0x06));
    expected.insert(expected.end(), {mmio('W', 0xE00000D8, 0), mmio('W', 0xE00000D0, 0x060407F0), "msgbus R 3",
                                     mmio('R', 0xE00000D4, 3), mmio('W', 0xE00000D8, 0), mmio('W', 0xE00000D4, 2),
                                     mmio('W', 0xE00000D0, 0x070407F0), "msgbus W 2"});
    ASSERT_GE(tail.size(), 1u);
    EXPECT_EQ(tail.back().rfind("bus 4: the other master holds the bus until ", 0), 0u) << tail.back();
    tail.pop_back();
    EXPECT_EQ(tail, expected);
  }
}

TEST_F(PmicAccess, ASharedWriteHappensAlsoWithoutTheSemaphore) {
  bootWith(PmicType::Type5, [](sim::Board& b) { b.messageBus.semaphoreNeverGranted = true; });
  // The I2C write's status, not the semaphore's.
  EXPECT_EQ(run([] { return gPmicType5Ops.WriteRegister(0x30, 0x32); }), published::EFI_SUCCESS);
  // The register takes the value after the 3 ms of waiting.
  EXPECT_EQ(pmicRegister(kType5Address, 0x30), 0x32);
}

}  // namespace
