#include <algorithm>
#include <cstring>
#include <string>

#include "BoardHook.h"
#include "EngineUma.h"
#include "PlatformInfo.h"
#include "context/Context.h"
#include "devices/Chipset.h"
#include "devices/I2c.h"
#include "devices/I2cDevice.h"
#include "devices/PciFunctions.h"
#include "devices/Pmic.h"
#include "devices/Rtc.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "support/AccessSequence.h"
#include "support/BenchTest.h"
#include "support/Setup.h"

namespace {

using namespace bench_test;

constexpr uint32_t kFlashBlock = 0xFFFDF000;
constexpr uint32_t kFlashBlockSize = 0x1400;
constexpr uint32_t kPmConfiguration = 0xFED03020;
constexpr uint32_t kDevice2Control = 0xE0010050;

bool sameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class PreMemory : public BenchTest {
 protected:
  EFI_STATUS preMemoryInit() {
    return run([] { return PreMemoryInit(); });
  }

  // The GUID HOBs of one name, found by the bench's own walk of the HOB list.
  std::vector<EFI_HOB_GUID_TYPE*> guidHobs(const EFI_GUID& name) {
    std::vector<EFI_HOB_GUID_TYPE*> found;
    auto* hob = reinterpret_cast<uint8_t*>(machine().pei().handoff());
    for (;;) {
      auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob);
      if (header->HobType == published::EFI_HOB_TYPE_END_OF_HOB_LIST) {
        return found;
      }
      auto* guidHob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(hob);
      if (header->HobType == published::EFI_HOB_TYPE_GUID_EXTENSION && sameGuid(guidHob->Name, name)) {
        found.push_back(guidHob);
      }
      hob += header->HobLength;
    }
  }

  const uint8_t* recordBytes() {
    auto hobs = guidHobs(published::kPlatformInfoHob);
    return hobs.empty() ? nullptr : reinterpret_cast<const uint8_t*>(hobs.front() + 1);
  }

  const sim::PeiFoundation::Notification* notification(const EFI_GUID& guid) {
    for (const auto& n : machine().pei().notifications()) {
      if (sameGuid(n.guid, guid)) {
        return &n;
      }
    }
    return nullptr;
  }

  size_t ppisInstalledByTheModule() {
    size_t count = 0;
    for (const auto& p : machine().pei().ppis()) {
      count += p.installer == "peiboard";
    }
    return count;
  }

  // The RTC accesses through 0x74/0x75 since the mark, as (register, write, value).
  struct RtcAccess {
    uint8_t reg;
    bool write;
    uint8_t value;
  };
  std::vector<RtcAccess> rtcAccesses() {
    std::vector<RtcAccess> found;
    uint8_t index = 0;
    for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Io)) {
      if (e.address == 0x74 && e.write) {
        index = static_cast<uint8_t>(e.value);
      } else if (e.address == 0x75) {
        found.push_back({index, e.write, static_cast<uint8_t>(e.value)});
      }
    }
    return found;
  }
};

TEST_F(PreMemory, EnablesTheFixedBlocksInOrderWithTheirWidths) {
  boot();
  EXPECT_EQ(preMemoryInit(), published::EFI_SUCCESS);
  // The eight base-address registers of 0:31.0, in this order.
  EXPECT_TRUE(inOrder({mmioWrite(0xE00F8040, 0x0402, 2), mmioWrite(0xE00F8048, 0x0502, 2),
                       mmioWrite(0xE00F8044, 0xFED03002, 4), mmioWrite(0xE00F804C, 0xFED0C002, 4),
                       mmioWrite(0xE00F8050, 0xFED08002, 4), mmioWrite(0xE00F8054, 0xFED01002, 4),
                       mmioWrite(0xE00F80F0, 0xFED1C001, 4), mmioWrite(0xE00F8058, 0xFEF00002, 4)}));
  // Once written, the blocks decode where the values place them.
  EXPECT_EQ(machine().chipset().lpc().get(0x50), 0xFED08002u);
  EXPECT_EQ(machine().context().mmioRead(0xFED0805C, 2), 0u);

  // "Setup" is read first (its buffer, the variable service, the read), then the blocks
  // are enabled; then the RTC check, PCI 0:2.0 offset 0x50 (its default as a dword, then
  // "Setup" read again for it: the variable service, its buffer, the read; then the
  // value by "Setup" as a word), the record's board information (the type-5
  // PMIC's GPIO register, the device at 0x23), the PMIC's pre-memory setting, then the
  // PMIC found again and its board settings. Each step shows by its first access (reads
  // of I2C registers: the driver waits for each).
  auto i2cRead = [](const sim::TraceEntry& e, uint32_t bus, uint32_t device, uint32_t reg) {
    return e.space == sim::Space::I2c && !e.write && e.i2c() != nullptr && e.i2c()->bus == bus &&
           e.i2c()->target == device && e.address == reg;
  };
  std::vector<std::string> steps;
  auto once = [&](bool seen, const char* step) {
    if (seen && std::find(steps.begin(), steps.end(), step) == steps.end()) {
      steps.push_back(step);
    }
  };
  auto call = [](const sim::TraceEntry& e, const char* service, const char* detail) {
    return e.space == sim::Space::Service && std::strcmp(e.name, service) == 0 && e.detail.starts_with(detail);
  };
  auto after = [&](const char* step) { return !steps.empty() && steps.back() == step; };
  for (const sim::TraceEntry& e : accessesSinceMark()) {
    bool buffer = call(e, "AllocatePool", "0x2bc bytes");
    bool variableService = call(e, "LocatePpi", "EFI_PEI_READ_ONLY_VARIABLE2_PPI");
    bool setupRead = call(e, "GetVariable", "\"Setup\"");
    once(steps.empty() && buffer, "buffer");
    once(after("buffer") && variableService, "variable service");
    once(after("variable service") && setupRead, "Setup");
    once(after("0x50 default") && variableService, "0x50 variable service");
    once(after("0x50 variable service") && buffer, "0x50 buffer");
    once(after("0x50 buffer") && setupRead, "0x50 Setup");
    once(e.space == sim::Space::Mmio && e.write && e.address == 0xE00F8040, "blocks");
    once(e.space == sim::Space::Io && e.address == 0x74, "RTC");
    once(e.space == sim::Space::Mmio && e.write && e.address == kDevice2Control && e.width == 4, "0x50 default");
    once(e.space == sim::Space::Mmio && e.write && e.address == kDevice2Control && e.width == 2, "0x50 by Setup");
    once(i2cRead(e, 4, 0x34, 0x92), "PMIC GPIO");
    once(i2cRead(e, 0, 0x23, 0x0D), "device 0x23");
    once(i2cRead(e, 4, 0x34, 0x24), "PMIC pre-memory");
    // The PMIC is looked for again (its identification read) for its board settings.
    once(!steps.empty() && steps.back() == "PMIC pre-memory" && i2cRead(e, 4, 0x34, 0x03), "PMIC found again");
    once(i2cRead(e, 4, 0x34, 0x37), "PMIC board settings");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"buffer", "variable service", "Setup", "blocks", "RTC", "0x50 default",
                                             "0x50 variable service", "0x50 buffer", "0x50 Setup", "0x50 by Setup",
                                             "PMIC GPIO", "device 0x23", "PMIC pre-memory", "PMIC found again",
                                             "PMIC board settings"}));
}

struct FeatureCase {
  const char* name;
  std::optional<sim::VariableSpec> setup;
  bool featurePpi;
  bool notification;
};

const FeatureCase kFeatureCases[] = {
    {"Off", setupVariable({{setup::kFeatureFlag, 0}}), false, false},
    {"On", setupVariable({{setup::kFeatureFlag, 1}, {setup::kPlatformVariant, 0x80}}), true, true},
    {"ByVariantWithBit7Set", setupVariable({{setup::kFeatureFlag, 2}, {setup::kPlatformVariant, 0x80}}), false, true},
    {"ByVariantWithBit7Clear", setupVariable({{setup::kFeatureFlag, 2}, {setup::kPlatformVariant, 0x7F}}), true, true},
    {"OtherValue", setupVariable({{setup::kFeatureFlag, 3}}), false, true},
    {"NoSetupCountsAsZero", std::nullopt, false, false},
    {"OversizedSetupCountsAsZero", setupVariable({{setup::kFeatureFlag, 1}}, 800), false, false},
    // "Setup" is read with room for 700 bytes: one byte more does not fit.
    {"SetupOf699BytesIsRead", setupVariable({{setup::kFeatureFlag, 1}}, 699), true, true},
    {"SetupOf701BytesCountsAsZero", setupVariable({{setup::kFeatureFlag, 1}}, 701), false, false},
};

class FeatureFlag : public PreMemory, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(FeatureFlag, SetupDecidesThePpiAndTheInstanceGuidNotification) {
  const FeatureCase& c = GetParam();
  boot([&](sim::Board& b) {
    if (c.setup) {
      b.variables.push_back(*c.setup);
    }
  });
  EXPECT_EQ(preMemoryInit(), published::EFI_SUCCESS);
  void* ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  EFI_STATUS found = locate(published::kFeatureFlagPpi, &ppi, &descriptor);
  ASSERT_EQ(!published::EFI_ERROR(found), c.featurePpi);
  if (c.featurePpi) {
    // A one-byte interface, cleared by the PEI Foundation's SetMem, that holds 1.
    EXPECT_EQ(*static_cast<uint8_t*>(ppi), 1);
    EXPECT_EQ(descriptor->Flags, 0x80000010u);
    // A 12-byte descriptor and the one-byte interface from pool, the byte cleared,
    // then the PPI installed (the PEI Foundation keeps each pool block in a HOB).
    std::vector<std::string> calls;
    for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Service)) {
      if (std::strcmp(e.name, "CreateHob") != 0) {
        calls.push_back(std::string(e.name) + " " + std::string(e.detail));
      }
    }
    auto flag = std::find(calls.begin(), calls.end(), "AllocatePool 0x1 bytes");
    ASSERT_NE(flag, calls.end());
    ASSERT_TRUE(flag != calls.begin() && calls.end() - flag >= 3);
    EXPECT_EQ(flag[-1], "AllocatePool 0xc bytes");
    EXPECT_TRUE(flag[1].starts_with("SetMem ") && flag[1].ends_with(", 0x1 bytes of 0x0")) << flag[1];
    EXPECT_TRUE(flag[2].starts_with("InstallPpi ")) << flag[2];
  }
  const auto* registered = notification(published::kInstanceGuidNotifyPpi);
  EXPECT_EQ(registered != nullptr, c.notification);
  if (registered != nullptr) {
    EXPECT_EQ(registered->descriptor->Flags, 0x80000020u);
    EXPECT_EQ(registered->registrant, "peiboard");
  }
}

// The notification's registration status is the hook's result; without one it succeeds.
TEST_P(FeatureFlag, TheNotificationStatusIsTheResult) {
  const FeatureCase& c = GetParam();
  boot([&](sim::Board& b) {
    if (c.setup) {
      b.variables.push_back(*c.setup);
    }
    b.serviceFaults.fail(sim::Service::NotifyPpi, 1, published::EFI_OUT_OF_RESOURCES);
  });
  EXPECT_EQ(preMemoryInit(), c.notification ? published::EFI_OUT_OF_RESOURCES : published::EFI_SUCCESS);
  EXPECT_EQ(serviceCallsSinceMark("NotifyPpi").size(), c.notification ? 1u : 0u);
  // The failure changes nothing else: the PPIs and both HOBs are there.
  void* ppi = nullptr;
  EXPECT_EQ(!published::EFI_ERROR(locate(published::kFeatureFlagPpi, &ppi)), c.featurePpi);
  EXPECT_EQ(locate(published::kEngineUmaPpi, &ppi), published::EFI_SUCCESS);
  EXPECT_EQ(guidHobs(published::kPlatformInfoHob).size(), 1u);
  EXPECT_EQ(guidHobs(published::kFlashBlockHob).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeatureFlag, ::testing::ValuesIn(kFeatureCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RecordCase {
  const char* name;
  uint8_t byte1E2;
  uint8_t recordD6;
  sim::PmicType pmic;
};

// Board 6 whatever PMIC is fitted.
const RecordCase kRecordCases[] = {{"D6FromOneType5", 1, 1, sim::PmicType::Type5},
                                   {"OnlyOneCountsType1", 2, 0, sim::PmicType::Type1},
                                   {"ZeroType6", 0, 0, sim::PmicType::Type6},
                                   {"D6FromOneWithoutPmic", 1, 1, sim::PmicType::None}};

class PlatformRecord : public PreMemory, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(PlatformRecord, HoldsBoardSixAndTheSetupBytesAndIsOtherwiseZero) {
  boot([](sim::Board& b) {
    b.variables.push_back(setupVariable({{setup::kRecordByteD6, GetParam().byte1E2}, {setup::kPlatformVariant, 0x5B}}));
    b.pmic.type = GetParam().pmic;
  });
  EXPECT_EQ(preMemoryInit(), published::EFI_SUCCESS);
  auto hobs = guidHobs(published::kPlatformInfoHob);
  ASSERT_EQ(hobs.size(), 1u);
  // The HOB carries the 0xF1-byte record (its length rounded up to 8).
  EXPECT_EQ(hobs[0]->Header.HobLength, (0x18u + 0xF1u + 7u) & ~7u);
  uint8_t expected[0xF1] = {};
  expected[0x02] = 6;  // board identifier
  expected[0x03] = 0;  // board revision
  expected[0xD6] = GetParam().recordD6;
  expected[0xEF] = 0x5B;  // "Setup" byte 0x1FD
  expected[0xF0] = 2;     // platform class
  const uint8_t* record = recordBytes();
  for (size_t i = 0; i < sizeof expected; i++) {
    EXPECT_EQ(record[i], expected[i]) << "record byte 0x" << std::hex << i;
  }
  // The record is prepared with the PMIC's GPIO settings: on type 5, bits 2..0 of
  // register 0x92 become 3.
  if (GetParam().pmic == sim::PmicType::Type5) {
    machine().spend(1'000'000);
    machine().i2c().sync();
    EXPECT_EQ(machine().pmic().registerValue(4, 0x34, 0x92) & 0x07, 0x03);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformRecord, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ControlCase {
  const char* name;
  std::optional<sim::VariableSpec> setup;
  uint32_t value;
  bool setupValueWritten;
};

const ControlCase kControlCases[] = {
    {"UnreadableSetupGivesTheDefault", std::nullopt, 0x0210, true},
    {"Range1", setupVariable({{0x116, 1}, {0x117, 0}, {0x11B, 1}, {0x11D, 2}}), 0x0110, true},
    {"Range2", setupVariable({{0x116, 1}, {0x11B, 0}, {0x11D, 4}}), 0x0220, true},
    {"NotAllowedKeepsTheDefault", setupVariable({{0x116, 0}, {0x11B, 1}, {0x11D, 2}}), 0x0210, false},
    {"SuppressedKeepsTheDefault", setupVariable({{0x116, 1}, {0x117, 2}, {0x11B, 1}, {0x11D, 2}}), 0x0210, false},
    {"FieldReachesBits10To8", setupVariable({{0x116, 1}, {0x11B, 1}, {0x11D, 0x40}}), 0x0300, true},
    // Only 1 in byte 0x116 allows, only 2 in byte 0x117 suppresses, only 1 in 0x11B selects 0x100.
    {"AllowedOnlyByOne", setupVariable({{0x116, 2}, {0x11B, 1}, {0x11D, 2}}), 0x0210, false},
    {"NotSuppressedByOne", setupVariable({{0x116, 1}, {0x117, 1}, {0x11B, 1}, {0x11D, 2}}), 0x0110, true},
    {"NotSuppressedByThree", setupVariable({{0x116, 1}, {0x117, 3}, {0x11B, 1}, {0x11D, 2}}), 0x0110, true},
    {"Range2UnlessOne", setupVariable({{0x116, 1}, {0x11B, 2}, {0x11D, 0}}), 0x0200, true},
};

class Device2Control : public PreMemory, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(Device2Control, EndsAsTheDefaultOrTheValueSetupAllows) {
  const ControlCase& c = GetParam();
  boot([&](sim::Board& b) {
    if (c.setup) {
      b.variables.push_back(*c.setup);
    }
  });
  EXPECT_EQ(preMemoryInit(), published::EFI_SUCCESS);
  EXPECT_EQ(machine().pciFunctions().device2().get(0x50), c.value);
  // The default as a dword first; a chosen value follows as a word, read back once;
  // nothing else reaches the register.
  std::vector<Access> expected = {mmioWrite(kDevice2Control, 0x0210, 4)};
  if (c.setupValueWritten) {
    expected.insert(expected.end(), {mmioWrite(kDevice2Control, c.value, 2), mmioRead(kDevice2Control, 2)});
  }
  std::vector<sim::TraceEntry> control = accessesSinceMark(sim::Space::Mmio);
  std::erase_if(control, [](const sim::TraceEntry& e) { return e.address != kDevice2Control; });
  EXPECT_TRUE(sameAccesses(control, accessLines(expected)));
}

INSTANTIATE_TEST_SUITE_P(Cases, Device2Control, ::testing::ValuesIn(kControlCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Register A reads "update in progress" this many times before it clears; kStuck: for ever.
constexpr uint32_t kStuck = UINT32_MAX;

struct RtcCase {
  const char* name;
  uint32_t pmConfiguration;
  uint32_t busyReads;
  size_t polls;
  bool datesReset;
  bool reinitialised;
};

const RtcCase kRtcCases[] = {
    {"ReadyAndPowered", 0x0000, 0, 1, false, false},
    {"PowerLost", 0x0004, 0, 1, true, true},
    {"ReadyWithBit3BesideThePowerLossBit", 0x0008, 0, 1, false, false},
    {"ReadyAtTheSecondPoll", 0x0000, 1, 2, false, false},
    // The 500th poll is the last: ready there is ready, one poll later is stuck.
    {"ReadyAtPoll499", 0x0000, 498, 499, false, false},
    {"ReadyAtTheLastPoll", 0x0000, 499, 500, false, false},
    {"ReadyOnePollTooLate", 0x0000, 500, 500, false, true},
    {"Stuck", 0x0000, kStuck, 500, false, true},
    {"StuckAfterPowerLoss", 0x0004, kStuck, 500, true, true},
};

class RtcCheck : public PreMemory, public ::testing::WithParamInterface<RtcCase> {};

TEST_P(RtcCheck, ReinitialisesAfterAPowerLossOrWhenItNeverLeavesTheUpdate) {
  const RtcCase& c = GetParam();
  boot([&](sim::Board& b) {
    b.pmConfiguration = c.pmConfiguration | 0x00000100;
    b.rtc.stuck = c.busyReads == kStuck;
    b.rtc.registers[sim::rtc::REGISTER_B] = 0x02;
  });
  if (c.busyReads != kStuck) {
    sim::RegisterBlock& rtcRegisters = machine().rtc().registers();
    rtcRegisters.liveValue(sim::rtc::REGISTER_A, [&rtcRegisters, busy = c.busyReads, reads = 0u]() mutable {
      return (reads++ < busy ? sim::rtc::kUpdateInProgress : 0u) | rtcRegisters.stored(sim::rtc::REGISTER_A);
    });
  }
  EXPECT_EQ(preMemoryInit(), published::EFI_SUCCESS);
  std::vector<RtcAccess> rtc = rtcAccesses();
  // Register A is polled until the update cycle ends, 3 ms apart, at most 500 times.
  size_t polls = 0;
  while (polls < rtc.size() && rtc[polls].reg == sim::rtc::REGISTER_A && !rtc[polls].write) {
    polls++;
  }
  EXPECT_EQ(polls, c.polls);
  // A stall of 3 ms between two polls, none after the last.
  size_t pollStalls = 0;
  for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Service)) {
    pollStalls += std::strcmp(e.name, "Stall") == 0 && e.detail == "3000 us";
  }
  EXPECT_EQ(pollStalls, c.polls - 1);
  EXPECT_EQ(serviceCallsSinceMark("Stall").size(), c.polls - 1);

  std::vector<std::tuple<uint8_t, bool, uint8_t>> after;
  for (size_t i = polls; i < rtc.size(); i++) {
    after.emplace_back(rtc[i].reg, rtc[i].write, rtc[i].write ? rtc[i].value : 0);
  }
  std::vector<std::tuple<uint8_t, bool, uint8_t>> expected;
  if (c.datesReset) {
    // Year, month, day of month, day of week.
    for (uint8_t reg : {0x09, 0x08, 0x07, 0x06}) {
      expected.emplace_back(reg, true, 0xFF);
    }
  }
  if (c.reinitialised) {
    // Divider reset with SET, then the divider running and SET cleared.
    expected.insert(expected.end(), {{0x0A, true, 0x66},
                                     {0x0B, false, 0},
                                     {0x0B, true, 0x82},
                                     {0x0A, true, 0x26},
                                     {0x0B, false, 0},
                                     {0x0B, true, 0x02}});
  }
  EXPECT_EQ(after, expected);
  if (c.reinitialised) {
    EXPECT_EQ(machine().rtc().registers().stored(sim::rtc::REGISTER_A), 0x26u);
  }
  // The power-loss bit is cleared as a word, the other bits kept; only when it was set.
  const uint32_t kept = (c.pmConfiguration & ~0x0004u) | 0x00000100;
  EXPECT_EQ(machine().chipset().pmc().get(sim::kPmConfiguration), kept);
  size_t cleared = 0;
  for (const sim::TraceEntry& e : writesSinceMark(sim::Space::Mmio)) {
    cleared += e.address == kPmConfiguration && e.width == 2 && e.value == kept;
  }
  EXPECT_EQ(cleared, c.datesReset ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RtcCheck, ::testing::ValuesIn(kRtcCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreMemory, CopiesTheFlashBlockOnceIntoItsHob) {
  boot();
  EXPECT_EQ(preMemoryInit(), published::EFI_SUCCESS);
  auto hobs = guidHobs(published::kFlashBlockHob);
  ASSERT_EQ(hobs.size(), 1u);
  // 0x1400 bytes from 0xFFFDF000, unchanged.
  EXPECT_EQ(hobs[0]->Header.HobLength, 0x18u + kFlashBlockSize);
  const uint8_t* flash = machine().memory().flash().data() + (kFlashBlock - sim::PhysicalMemory::kFlashBase);
  EXPECT_EQ(std::memcmp(hobs[0] + 1, flash, kFlashBlockSize), 0);

  // A second call finds the HOB: no second one and flash is not reached again; the
  // record HOB is created again.
  mark();
  EXPECT_EQ(preMemoryInit(), published::EFI_SUCCESS);
  EXPECT_EQ(guidHobs(published::kFlashBlockHob).size(), 1u);
  for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Memory)) {
    EXPECT_NE(e.address, kFlashBlock);
  }
  EXPECT_EQ(guidHobs(published::kPlatformInfoHob).size(), 2u);
}

TEST_F(PreMemory, WithoutTheSetupBufferNothingIsTouched) {
  boot([](sim::Board& b) {
    b.serviceFaults.allocationSizeInBytes = setup::kVariableSize;
    b.variables.push_back(setupVariable({{setup::kFeatureFlag, 1}}));
  });
  EXPECT_EQ(preMemoryInit(), published::EFI_OUT_OF_RESOURCES);
  // No hardware access, no HOB, no PPI, no notification.
  EXPECT_TRUE(accessesSinceMark(sim::Space::Mmio).empty());
  EXPECT_TRUE(accessesSinceMark(sim::Space::Io).empty());
  EXPECT_TRUE(accessesSinceMark(sim::Space::I2c).empty());
  EXPECT_TRUE(guidHobs(published::kPlatformInfoHob).empty());
  EXPECT_TRUE(guidHobs(published::kFlashBlockHob).empty());
  EXPECT_EQ(ppisInstalledByTheModule(), 0u);
  EXPECT_TRUE(machine().pei().notifications().empty());
}

TEST_F(PreMemory, InstallsTheEngineUmaPpi) {
  boot();
  EXPECT_EQ(preMemoryInit(), published::EFI_SUCCESS);
  void* ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  ASSERT_EQ(locate(published::kEngineUmaPpi, &ppi, &descriptor), published::EFI_SUCCESS);
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  // The record's HOB (0x18 + 0xF1 bytes) comes first, then the PPI, then the flash
  // block's HOB (0x18 + 0x1400 bytes); the delay service's frequency HOB is not counted.
  std::vector<std::string> steps;
  for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Service)) {
    bool hob =
        std::strcmp(e.name, "CreateHob") == 0 && e.detail != "type 0x4, 0x20 bytes" && e.detail.starts_with("type 0x4");
    if (hob || std::strcmp(e.name, "InstallPpi") == 0 || std::strcmp(e.name, "NotifyPpi") == 0) {
      steps.push_back(std::string(e.name) + " " + std::string(e.detail));
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"CreateHob type 0x4, 0x109 bytes", "InstallPpi ENGINE_UMA_PPI",
                                             "CreateHob type 0x4, 0x1418 bytes"}));
  // The memory initialization finds the three operations in this order.
  auto* engine = static_cast<ENGINE_UMA_PPI*>(ppi);
  EXPECT_EQ(engine->GetUmaSize, &GetUmaSize);
  EXPECT_EQ(engine->SendUmaInitDone, &SendUmaInitDone);
  EXPECT_EQ(engine->PerformEngineAction, &PerformEngineAction);
}

struct BoardDeviceCase {
  const char* name;
  bool readFails;
  uint8_t before;   // register 0x0D at boot
  uint8_t control;  // register 0x0D afterwards
  uint8_t output;   // register 0x05 afterwards
};

const BoardDeviceCase kBoardDeviceCases[] = {
    {"Bit4ClearedAndOutputZeroed", false, 0x5A, 0x4A, 0x00},
    {"Bit5Kept", false, 0x3F, 0x2F, 0x00},
    {"AFailedReadSkipsBothWrites", true, 0x5A, 0x5A, 0x01},
};

class BoardDevice : public PreMemory, public ::testing::WithParamInterface<BoardDeviceCase> {};

TEST_P(BoardDevice, At0x23OnBus0) {
  boot([](sim::Board& b) {
    if (GetParam().readFails) {
      b.i2c.faults.push_back({0, 0x23, 1u, std::nullopt});
    }
  });
  sim::RegisterBlock& device = machine().i2c().registerDevice(0, 0x23).registers();
  device.set(0x0D, GetParam().before);
  EXPECT_EQ(preMemoryInit(), published::EFI_SUCCESS);
  machine().i2c().sync();
  EXPECT_EQ(device.get(0x0D), GetParam().control);
  EXPECT_EQ(device.get(0x05), GetParam().output);
  // Register 0x0D read, written back, then 0x05 written; after a failed read nothing.
  std::vector<std::pair<bool, uint32_t>> transfers;
  for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::I2c)) {
    if (e.i2c() != nullptr && e.i2c()->target == 0x23 && e.detail.find(" ack |") != std::string::npos) {
      transfers.emplace_back(e.write, e.address);
    }
  }
  std::vector<std::pair<bool, uint32_t>> expected;
  if (!GetParam().readFails) {
    expected = {{false, 0x0D}, {true, 0x0D}, {true, 0x05}};
  }
  EXPECT_EQ(transfers, expected);
  // The record is created either way.
  EXPECT_EQ(guidHobs(published::kPlatformInfoHob).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardDevice, ::testing::ValuesIn(kBoardDeviceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
