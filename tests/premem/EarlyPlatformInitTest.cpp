#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BoardHook.h"
#include "PlatformInfo.h"
#include "devices/Chipset.h"
#include "devices/I2c.h"
#include "devices/PciFunctions.h"
#include "devices/Pmic.h"
#include "flow/Flow.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "support/AccessSequence.h"
#include "support/BenchTest.h"
#include "support/Setup.h"

namespace {

using namespace bench_test;

constexpr uint32_t kPmControlB0 = 0xB0;  // in the power-management block
constexpr uint32_t kLegacy26 = 0xFED08026;
constexpr uint32_t kLegacy24 = 0xFED08024;
constexpr uint8_t kType5Address = 0x34;

bool sameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class EarlyPlatform : public BenchTest {
 protected:
  // A board after PreMemoryInit; the record's platform class as another module may
  // have changed it.
  void prepare(const std::function<void(sim::Board&)>& describe = {}, std::optional<uint8_t> platformClass = {}) {
    boot(describe);
    EXPECT_EQ(run([] { return PreMemoryInit(); }), published::EFI_SUCCESS);
    if (platformClass) {
      record()->PlatformClass = *platformClass;
    }
    mark();
  }

  EFI_STATUS earlyPlatformInit() {
    return run([] { return EarlyPlatformInit(); });
  }

  // The first HOB of the record's name that holds a whole record.
  PLATFORM_INFO* record() {
    auto* hob = reinterpret_cast<uint8_t*>(machine().pei().handoff());
    for (;;) {
      auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob);
      if (header->HobType == published::EFI_HOB_TYPE_END_OF_HOB_LIST) {
        return nullptr;
      }
      auto* guidHob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(hob);
      if (header->HobType == published::EFI_HOB_TYPE_GUID_EXTENSION &&
          sameGuid(guidHob->Name, published::kPlatformInfoHob) &&
          header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(PLATFORM_INFO)) {
        return reinterpret_cast<PLATFORM_INFO*>(guidHob + 1);
      }
      hob += header->HobLength;
    }
  }

  const sim::PeiFoundation::Notification* notification(const EFI_GUID& guid) {
    for (const auto& n : machine().pei().notifications()) {
      if (sameGuid(n.guid, guid)) {
        return &n;
      }
    }
    return nullptr;
  }

  size_t writesTo(uint32_t address) const {
    size_t count = 0;
    for (const sim::TraceEntry& e : writesSinceMark(sim::Space::Mmio)) {
      count += e.address == address;
    }
    return count;
  }

  // Reads of a register of the PMIC (the type-5 one unless named) since the mark,
  // once bus 4 has finished.
  size_t pmicReads(uint8_t reg, uint8_t address = kType5Address) {
    machine().spend(1'000'000);
    machine().i2c().sync();
    size_t count = 0;
    for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::I2c)) {
      count += !e.write && e.i2c()->bus == 4 && e.i2c()->target == address && e.address == reg &&
               e.detail.find(" ack |") != std::string::npos;
    }
    return count;
  }

  // The port accesses since the mark end with the power-off: every wake source
  // disabled and cleared, then S5 entered on the last write.
  ::testing::AssertionResult endsWithPowerOff() const {
    const std::vector<std::string> powerOff = {
        "io W 428/4 00",       "io W 420/4 FFFFFFFF", "io W 402/2 00", "io W 400/2 FFFF", "io W 430/4 00",
        "io W 434/4 FFFFFFFF", "io R 430/2",          "io W 430/4 00", "io W 404/4 1C00", "io W 404/4 3C00",
    };
    std::vector<sim::TraceEntry> io = accessesSinceMark(sim::Space::Io);
    if (io.size() < powerOff.size()) {
      return ::testing::AssertionFailure() << "only " << io.size() << " port accesses";
    }
    return sameAccesses({io.end() - static_cast<std::ptrdiff_t>(powerOff.size()), io.end()}, powerOff);
  }

  bool pmBlockBit4() { return (machine().chipset().pmc().get(kPmControlB0) & 0x10) != 0; }
};

TEST_F(EarlyPlatform, WithoutTheRecordIsNotFoundBeforeAnythingIsDone) {
  boot();
  EXPECT_EQ(earlyPlatformInit(), published::EFI_NOT_FOUND);
  // No hardware access, no PPI, no notification.
  EXPECT_TRUE(accessesSinceMark(sim::Space::Mmio).empty());
  EXPECT_TRUE(accessesSinceMark(sim::Space::Io).empty());
  EXPECT_TRUE(accessesSinceMark(sim::Space::I2c).empty());
  EXPECT_TRUE(machine().pei().notifications().empty());
  for (const auto& ppi : machine().pei().ppis()) {
    EXPECT_NE(ppi.installer, "peiboard");
  }
}

// A HOB of the record's name too short for a record, left by another module, is not
// the record: EarlyPlatformInit completes the module's own and writes nothing past the
// short HOB, where the next HOB begins.
TEST_F(EarlyPlatform, PassesOverAHobOfTheRecordsNameTooShortForIt) {
  boot();
  void* hob = nullptr;
  ASSERT_EQ(machine().pei().createHob(published::EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE), &hob),
            published::EFI_SUCCESS);
  auto* shortHob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  shortHob->Name = published::kPlatformInfoHob;
  EXPECT_EQ(run([] { return PreMemoryInit(); }), published::EFI_SUCCESS);
  std::vector<uint8_t> behind(reinterpret_cast<uint8_t*>(shortHob + 1),
                              reinterpret_cast<uint8_t*>(shortHob + 1) + sizeof(PLATFORM_INFO));

  EXPECT_EQ(earlyPlatformInit(), published::EFI_SUCCESS);
  uint16_t hostBridge = record()->HostBridgeDeviceId;  // a packed field, not bound by reference
  EXPECT_EQ(hostBridge, sim::defaultBoard().hostBridgeDeviceId);
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(shortHob + 1),
                                 reinterpret_cast<uint8_t*>(shortHob + 1) + sizeof(PLATFORM_INFO)),
            behind);
}

TEST_F(EarlyPlatform, PublishesTheResetPpiAndRegistersTheSmbusAndEndOfPeiNotifications) {
  prepare();
  EXPECT_EQ(earlyPlatformInit(), published::EFI_SUCCESS);
  // The record is completed in place.
  EXPECT_EQ(+record()->PciExpressBase, 0xE0000000u);
  void* policy = nullptr;
  EXPECT_EQ(locate(published::kPlatformPolicyPpi, &policy), published::EFI_SUCCESS);
  // Both notifications are registered by the module, as callbacks.
  for (const EFI_GUID* guid : {&published::kSmbusPpi, &published::kEndOfPeiPhasePpi}) {
    const auto* registered = notification(*guid);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->registrant, "peiboard");
    EXPECT_EQ(registered->descriptor->Flags, 0x80000020u);
  }
  // 0x80 to PCI 0:2.0 offset 0xF4.
  EXPECT_EQ(machine().pciFunctions().device2().get(0xF4), 0x80u);

  // The steps in their order: "Setup" and "MemCeil." read, the policy published, the
  // legacy word 0x24 stored, the power-management and legacy blocks set up (from their
  // first boot-mode bit to their last write), the reset PPI, the SMBus notification,
  // PCI 0:2.0 offset 0xF4, the End-of-PEI notification, then the PCD service found and
  // token 12 set.
  std::vector<std::string> steps;
  for (const sim::TraceEntry& e : accessesSinceMark()) {
    if (e.space == sim::Space::Service &&
        (std::strcmp(e.name, "InstallPpi") == 0 || std::strcmp(e.name, "NotifyPpi") == 0 ||
         std::strcmp(e.name, "PcdSetBoolean") == 0 || std::strcmp(e.name, "GetVariable") == 0 ||
         (std::strcmp(e.name, "LocatePpi") == 0 && e.detail == "PCD_PPI"))) {
      steps.push_back(std::string(e.name) + " " + std::string(e.detail));
    } else if (e.space == sim::Space::Mmio &&
               (e.address == kLegacy24 || (e.write && (e.address == 0xFED1C000 || e.address == 0xE00100F4 ||
                                                       (e.address == 0xFED03020 && e.width == 1))))) {
      char text[40];
      std::snprintf(text, sizeof text, "%s %08X %u", e.write ? "write" : "read", e.address, unsigned(e.width));
      steps.push_back(text);
    }
  }
  const std::vector<std::string> expected = {
      "GetVariable \"Setup\" Setup vendor, buffer of 700 bytes",
      "GetVariable \"MemCeil.\" EFI_GLOBAL_VARIABLE, buffer of 4 bytes",
      "InstallPpi PLATFORM_POLICY_PPI",
      "write FED08024 2",
      "read FED08024 2",
      "write FED1C000 1",
      "InstallPpi CHIPSET_CONFIG_PPI",
      "write FED03020 1",
      "InstallPpi EFI_PEI_RESET_PPI",
      "NotifyPpi EFI_PEI_SMBUS_PPI",
      "write E00100F4 1",
      "NotifyPpi EFI_PEI_END_OF_PEI_PHASE_PPI",
      "LocatePpi PCD_PPI",
      "PcdSetBoolean token 12 = false",
  };
  EXPECT_EQ(steps, expected);

  // Any module that resets through the PPI gets the platform reset.
  void* ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  ASSERT_EQ(locate(published::kResetPpi, &ppi, &descriptor), published::EFI_SUCCESS);
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  mark();
  auto stop = runUntilStop([&] { static_cast<EFI_PEI_RESET_PPI*>(ppi)->ResetSystem(machine().pei().services()); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->outcome, sim::Outcome::Reset);
  // A system reset selected, then started: the two writes and nothing else, the reset
  // taking effect on the second.
  EXPECT_TRUE(sameAccesses(accessesSinceMark(),
                           {"io W CF9/1 02", "io W CF9/1 06", "bench reset system reset through port 0xCF9"}));
}

// Of two whole records the first in the list is the one completed and read again
// before the gates: the later one, of the low-battery gate's platform class, is left
// as it was, and the boot goes on.
TEST_F(EarlyPlatform, OfTwoRecordsTheFirstIsCompletedAndRead) {
  prepare([](sim::Board& b) {
    b.pmic.type = sim::PmicType::Type5;
    b.pmic.battery.millivolts = 3250;
  });
  PLATFORM_INFO* first = record();
  void* hob = nullptr;
  ASSERT_EQ(machine().pei().createHob(published::EFI_HOB_TYPE_GUID_EXTENSION,
                                      sizeof(EFI_HOB_GUID_TYPE) + sizeof(PLATFORM_INFO), &hob),
            published::EFI_SUCCESS);
  static_cast<EFI_HOB_GUID_TYPE*>(hob)->Name = published::kPlatformInfoHob;
  auto* second = reinterpret_cast<PLATFORM_INFO*>(static_cast<EFI_HOB_GUID_TYPE*>(hob) + 1);
  std::memcpy(second, first, sizeof(PLATFORM_INFO));
  second->PlatformClass = 6;
  const std::vector<uint8_t> secondBefore(reinterpret_cast<uint8_t*>(second),
                                          reinterpret_cast<uint8_t*>(second) + sizeof(PLATFORM_INFO));
  mark();

  EXPECT_EQ(earlyPlatformInit(), published::EFI_SUCCESS);
  EXPECT_EQ(+first->PciExpressBase, 0xE0000000u);
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(second),
                                 reinterpret_cast<uint8_t*>(second) + sizeof(PLATFORM_INFO)),
            secondBefore);
  // No gate ran: the charging source is asked once, by the charging start.
  EXPECT_EQ(pmicReads(0x2F), 1u);
  EXPECT_NE(notification(published::kEndOfPeiPhasePpi), nullptr);
}

struct VariableServiceCase {
  const char* name;
  bool present;
  uint32_t ceiling;  // in the record afterwards
};

// "MemCeil." is applied only through a variable service that is there; without one
// the rest of the hook still runs.
const VariableServiceCase kVariableServiceCases[] = {{"PresentAppliesTheCeiling", true, 0x80000000},
                                                     {"AbsentKeepsTheDefault", false, 0xA8000000}};

class VariableService : public EarlyPlatform, public ::testing::WithParamInterface<VariableServiceCase> {};

TEST_P(VariableService, DecidesWhetherTheMemoryCeilingIsApplied) {
  prepare([](sim::Board& b) {
    b.variables.push_back({u"MemCeil.", published::kGlobalVariableVendor, {0x00, 0x00, 0x00, 0x80}});
    b.variablePpi = GetParam().present;
  });
  EXPECT_EQ(earlyPlatformInit(), published::EFI_SUCCESS);
  EXPECT_EQ(+record()->MemoryCeiling, GetParam().ceiling);
  EXPECT_EQ(+record()->PciMemoryBase, GetParam().ceiling);
  std::vector<std::string> reads;
  for (const sim::TraceEntry& e : serviceCallsSinceMark("GetVariable")) {
    reads.emplace_back(e.detail);
  }
  std::vector<std::string> expected;
  if (GetParam().present) {
    expected = {"\"Setup\" Setup vendor, buffer of 700 bytes", "\"MemCeil.\" EFI_GLOBAL_VARIABLE, buffer of 4 bytes"};
  }
  EXPECT_EQ(reads, expected);
  void* policy = nullptr;
  EXPECT_EQ(locate(published::kPlatformPolicyPpi, &policy), published::EFI_SUCCESS);
  EXPECT_NE(notification(published::kEndOfPeiPhasePpi), nullptr);
  EXPECT_EQ(machine().pei().others().pcd().count(12), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, VariableService, ::testing::ValuesIn(kVariableServiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LegacyCase {
  const char* name;
  uint8_t setupByte;  // 0x12B
  bool writes26;
};

const LegacyCase kLegacyCases[] = {
    {"Value2", 2, true}, {"Value0", 0, false}, {"Value1", 1, false}, {"Value3", 3, false}};

class LegacyWords : public EarlyPlatform, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyWords, Word26OnlyForSetupValue2AndWord24Always) {
  prepare([](sim::Board& b) { b.variables.push_back(setupVariable({{setup::kPolicyByte28, GetParam().setupByte}})); });
  machine().chipset().legacy().set(0x24, 0xFFFF);
  EXPECT_EQ(earlyPlatformInit(), published::EFI_SUCCESS);
  // Each store is read back once.
  if (GetParam().writes26) {
    EXPECT_TRUE(inOrder(
        {mmioWrite(kLegacy26, 0x0007, 2), mmioRead(kLegacy26, 2), mmioWrite(kLegacy24, 0, 2), mmioRead(kLegacy24, 2)}));
  }
  EXPECT_EQ(writesTo(kLegacy26), GetParam().writes26 ? 1u : 0u);
  EXPECT_EQ(machine().chipset().legacy().get(0x26), GetParam().writes26 ? 7u : 0u);
  EXPECT_TRUE(inOrder({mmioWrite(kLegacy24, 0, 2), mmioRead(kLegacy24, 2)}));
  EXPECT_EQ(machine().chipset().legacy().get(0x24), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LegacyWords, ::testing::ValuesIn(kLegacyCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PcdCase {
  const char* name;
  uint8_t setupByte;  // 0x1ED
  uint8_t value;
};

const PcdCase kPcdCases[] = {{"HighBitIsTrue", 0x80, 1}, {"ZeroIsFalse", 0, 0}, {"OneIsTrue", 1, 1}};

class PcdToken12 : public EarlyPlatform, public ::testing::WithParamInterface<PcdCase> {};

TEST_P(PcdToken12, IsTrueForAnyNonZeroSetupByte) {
  prepare([](sim::Board& b) { b.variables.push_back(setupVariable({{setup::kPcdToken12, GetParam().setupByte}})); });
  EXPECT_EQ(earlyPlatformInit(), published::EFI_SUCCESS);
  const auto& pcd = machine().pei().others().pcd();
  ASSERT_EQ(pcd.count(12), 1u);
  EXPECT_TRUE(pcd.at(12).isBoolean);
  EXPECT_EQ(pcd.at(12).bytes, std::vector<uint8_t>{GetParam().value});
}

INSTANTIATE_TEST_SUITE_P(Cases, PcdToken12, ::testing::ValuesIn(kPcdCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EarlyPlatform, WithoutThePcdServiceTheChoiceIsNotHandedOn) {
  prepare([](sim::Board& b) {
    b.pcdPpi = false;
    b.variables.push_back(setupVariable({{setup::kPcdToken12, 1}}));
  });
  EXPECT_EQ(earlyPlatformInit(), published::EFI_SUCCESS);
  EXPECT_TRUE(machine().pei().others().pcd().empty());
  // The steps before it have all run.
  EXPECT_NE(notification(published::kEndOfPeiPhasePpi), nullptr);
}

struct ChargerCase {
  const char* name;
  sim::PmicType type;
  bool detects;  // the type-5 detection; otherwise the external charger
};

const ChargerCase kChargerCases[] = {
    {"Type5DetectsItsSource", sim::PmicType::Type5, true},
    {"Type6ProgramsTheCharger", sim::PmicType::Type6, false},
    {"Type1ProgramsTheCharger", sim::PmicType::Type1, false},
    {"NoPmicProgramsTheCharger", sim::PmicType::None, false},
};

class ChargingStart : public EarlyPlatform, public ::testing::WithParamInterface<ChargerCase> {};

TEST_P(ChargingStart, ByThePmicType) {
  prepare([](sim::Board& b) {
    b.pmic.type = GetParam().type;
    b.pmic.externalCharger = true;
  });
  EXPECT_EQ(earlyPlatformInit(), published::EFI_SUCCESS);
  machine().spend(1'000'000);
  machine().i2c().sync();
  // The separate charger gets its four settings on the other boards only.
  uint8_t expected[][2] = {{0x00, 0x37}, {0x02, 0x80}, {0x03, 0x11}, {0x05, 0x8C}};
  for (auto [reg, value] : expected) {
    EXPECT_EQ(machine().pmic().registerValue(0, 0x6B, reg) == value, !GetParam().detects) << std::hex << int{reg};
  }
  if (GetParam().detects) {
    // The detection result is read once: no low-battery loop on platform class 2.
    EXPECT_EQ(pmicReads(0x2F), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChargingStart, ::testing::ValuesIn(kChargerCases),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Gate { GoesOn, Waits, PowersOff };

struct BatteryCase {
  const char* name;
  uint32_t millivolts;
  uint8_t source;
  bool stallPpi;
  Gate gate;
  sim::PmicType type = sim::PmicType::Type5;
  uint8_t platformClass = 6;
};

// Platform class 6 with a type-5 PMIC: below 3300 mV the boot waits while a source
// charges the battery, and powers off without one. Other classes and types have no
// gate, however low the battery.
const BatteryCase kBatteryCases[] = {
    {"AtThresholdGoesOn", 3300, sim::kNoChargingSource, true, Gate::GoesOn},
    {"AboveThresholdGoesOn", 3301, sim::kNoChargingSource, true, Gate::GoesOn},
    // The converter's step is 1.1 mV: 3299 mV reads 3298, the reading just below 3300.
    {"JustBelowThresholdPowersOff", 3299, sim::kNoChargingSource, true, Gate::PowersOff},
    {"LowWithoutSourcePowersOff", 3250, sim::kNoChargingSource, true, Gate::PowersOff},
    {"LowWithNonChargingSourcePowersOff", 3250, 6, true, Gate::PowersOff},
    {"LowWhileChargingWaits", 3250, 1, true, Gate::Waits},
    {"LowWhileChargingWithoutTheStallService", 3250, 4, false, Gate::Waits},
    {"Type6HasNoGate", 3250, sim::kNoChargingSource, true, Gate::GoesOn, sim::PmicType::Type6},
    {"Type1HasNoGate", 3250, sim::kNoChargingSource, true, Gate::GoesOn, sim::PmicType::Type1},
    {"PlatformClass5HasNoGate", 3250, sim::kNoChargingSource, true, Gate::GoesOn, sim::PmicType::Type5, 5},
    {"PlatformClass7HasNoGate", 3250, sim::kNoChargingSource, true, Gate::GoesOn, sim::PmicType::Type5, 7},
    {"PlatformClass2HasNoGate", 3250, sim::kNoChargingSource, true, Gate::GoesOn, sim::PmicType::Type5, 2},
};

class LowBatteryGate : public EarlyPlatform, public ::testing::WithParamInterface<BatteryCase> {};

TEST_P(LowBatteryGate, HoldsTheBootWhileChargingAndPowersOffWithoutASource) {
  const BatteryCase& c = GetParam();
  prepare(
      [&](sim::Board& b) {
        b.pmic.type = c.type;
        b.pmic.battery.millivolts = c.millivolts;
        b.pmic.battery.chargeMillivoltsPerSecond = 50;
        b.pmic.chargingSource = c.source;
        b.stallPpi = c.stallPpi;
      },
      c.platformClass);
  uint64_t start = machine().clock().now();
  if (c.gate == Gate::PowersOff) {
    auto stop = runUntilStop([] { EarlyPlatformInit(); });
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->outcome, sim::Outcome::PowerOff);
    // S5 is entered after the gate's own detection, the step's one being the first.
    EXPECT_EQ(pmicReads(0x2F), 2u);
    EXPECT_TRUE(endsWithPowerOff());
    EXPECT_EQ(notification(published::kEndOfPeiPhasePpi), nullptr);
    return;
  }
  EXPECT_EQ(earlyPlatformInit(), published::EFI_SUCCESS);
  if (c.gate == Gate::GoesOn) {
    // No wait: the charging source is asked only by the charging start, and only of a
    // type-5 PMIC.
    EXPECT_EQ(pmicReads(0x2F), c.type == sim::PmicType::Type5 ? 1u : 0u);
  } else {
    // 50 mV/s from 3250 mV: about a second of 50 ms waits, a detection each time.
    EXPECT_GE(machine().clock().now() - start, 1'000'000'000u);
    EXPECT_GE(pmicReads(0x2F), 15u);
    EXPECT_GE(machine().pmic().batteryMillivolts(), 3300u);
    // Each wait is 50,000 us of the module's own TSC frequency (its frequency HOB):
    // each spin longer than 20 ms lasts that many ticks of the processor's TSC, within 2 us.
    const EFI_GUID tscFrequencyHob = {0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87}};
    uint64_t frequency = 0;
    for (auto* hob = reinterpret_cast<uint8_t*>(machine().pei().handoff());;) {
      auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob);
      if (header->HobType == published::EFI_HOB_TYPE_END_OF_HOB_LIST) {
        break;
      }
      if (header->HobType == published::EFI_HOB_TYPE_GUID_EXTENSION &&
          sameGuid(reinterpret_cast<EFI_HOB_GUID_TYPE*>(hob)->Name, tscFrequencyHob)) {
        std::memcpy(&frequency, hob + 0x18, sizeof frequency);
        break;
      }
      hob += header->HobLength;
    }
    ASSERT_NE(frequency, 0u);
    // The spin's first read sets the target, 50,000 us of ticks on; it ends on the first
    // read past the target, at most one pass of the loop (an RDTSC and a PAUSE) later.
    const uint64_t tscHz = machine().board().tscHz;
    const uint64_t waitTicks = frequency * 50000 / 1000000;
    const uint64_t passTicks = (sim::cost::kTsc + sim::cost::kPause) * tscHz / 1'000'000'000 + 1;
    size_t waits = 0;
    std::vector<sim::TraceEntry> all = accessesSinceMark();
    for (size_t i = 0; i + 1 < all.size(); i++) {
      if (all[i].name == sim::kSpinName && all[i + 1].timeNs - all[i].timeNs > 20'000'000) {
        uint64_t startTicks = all[i].timeNs * tscHz / 1'000'000'000;
        uint64_t past = all[i].value - startTicks - waitTicks;
        EXPECT_GE(past, 1u);
        EXPECT_LE(past, passTicks);
        waits++;
      }
    }
    EXPECT_GE(waits, 15u);
  }
  if (!c.stallPpi) {
    EXPECT_EQ(serviceCallsSinceMark("Stall").size(), 0u);
  }
  EXPECT_NE(notification(published::kEndOfPeiPhasePpi), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, LowBatteryGate, ::testing::ValuesIn(kBatteryCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PowerEventCase {
  const char* name;
  sim::PmicType type;
  uint8_t eventsRegister;  // 0x02 on type 5, 0x12 on type 6, 0x22 on type 1
  uint8_t events;
  uint8_t checkOff;  // "Setup" 0x0F5
  std::optional<uint8_t> platformClass;
  bool powersOff;
  bool checked = true;  // the events are read
};

// Flags 2 and 4 (type-5 event bits 2 and 1) call for a power-off, flags 1 and 8 do not.
const PowerEventCase kPowerEventCases[] = {
    {"Flag4PowersOff", sim::PmicType::Type5, 0x02, 0x02, 0, {}, true},
    {"Flag2PowersOff", sim::PmicType::Type5, 0x02, 0x04, 0, {}, true},
    {"Flag1GoesOn", sim::PmicType::Type5, 0x02, 0x01, 0, {}, false},
    {"NoEventGoesOn", sim::PmicType::Type5, 0x02, 0x00, 0, {}, false},
    {"CheckSwitchedOffBySetup", sim::PmicType::Type5, 0x02, 0x06, 1, {}, false, false},
    {"OtherPlatformClass", sim::PmicType::Type5, 0x02, 0x06, 0, 3, false, false},
    {"Type6PowersOff", sim::PmicType::Type6, 0x12, 0x06, 0, {}, true},
    // Each value on both sides: "Setup" 0x0F5 any value but 0, the classes beside 2,
    // each flag on type 6, and type 1, whose events are never looked at here.
    {"CheckSwitchedOffBySetupHighBit", sim::PmicType::Type5, 0x02, 0x06, 0x80, {}, false, false},
    {"PlatformClass1", sim::PmicType::Type5, 0x02, 0x06, 0, 1, false, false},
    {"PlatformClass6", sim::PmicType::Type5, 0x02, 0x06, 0, 6, false, false},
    {"Type6Flag4PowersOff", sim::PmicType::Type6, 0x12, 0x02, 0, {}, true},
    {"Type6Flag2PowersOff", sim::PmicType::Type6, 0x12, 0x04, 0, {}, true},
    {"Type6Flag1GoesOn", sim::PmicType::Type6, 0x12, 0x01, 0, {}, false},
    {"Type1IsNotChecked", sim::PmicType::Type1, 0x22, 0x06, 0, {}, false, false},
};

uint8_t pmicAddress(sim::PmicType type) {
  switch (type) {
    case sim::PmicType::Type5: return kType5Address;
    case sim::PmicType::Type6: return 0x5E;
    default: return 0x6E;
  }
}

class PowerEventCheck : public EarlyPlatform, public ::testing::WithParamInterface<PowerEventCase> {};

TEST_P(PowerEventCheck, ClearsTheEventsAndPowersOffOnlyForEvents2And4) {
  const PowerEventCase& c = GetParam();
  prepare(
      [&](sim::Board& b) {
        b.pmic.type = c.type;
        b.pmic.registers[c.eventsRegister] = c.events;
        b.variables.push_back(setupVariable({{setup::kPowerEventCheckOff, c.checkOff}}));
      },
      c.platformClass);
  const uint8_t address = pmicAddress(c.type);
  if (!c.powersOff) {
    EXPECT_EQ(earlyPlatformInit(), published::EFI_SUCCESS);
    EXPECT_NE(notification(published::kEndOfPeiPhasePpi), nullptr);
    // Read once when the check runs, never otherwise, and left latched either way.
    EXPECT_EQ(pmicReads(c.eventsRegister, address), c.checked ? 1u : 0u);
    EXPECT_EQ(machine().pmic().registerValue(4, address, c.eventsRegister), c.events);
    return;
  }
  auto stop = runUntilStop([] { EarlyPlatformInit(); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->outcome, sim::Outcome::PowerOff);
  // The latched events are cleared before S5 is entered.
  EXPECT_EQ(machine().pmic().registerValue(4, address, c.eventsRegister) & 0x06, 0);
  EXPECT_TRUE(endsWithPowerOff());
  EXPECT_EQ(notification(published::kEndOfPeiPhasePpi), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerEventCheck, ::testing::ValuesIn(kPowerEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

//
// The power-event check with another module's PMIC driver in PMIC_OPS_HOB: code that
// is not the module's. It reports bits 3..0 of the type-5 event register (0x02) as
// flags 1, 2, 4 and 8 as they stand, flag 8 included, which the module's own tables
// never report; its clear writes those bits back and returns while its bytes are still
// going out on the wire, unless the board makes it wait for them.
//

struct OtherDriverCase {
  const char* name;
  uint8_t events;  // register 0x02 of the type-5 PMIC at power-on
  bool writesWait;
  bool powersOff;
};

// Flags 2 and 4 call for a power-off, flags 1 and 8 do not.
const OtherDriverCase kOtherDriverCases[] = {
    {"Flag8OnlyGoesOn", 0x08, false, false},
    {"Flags1And8GoOn", 0x09, false, false},
    {"Flag4WithFlag8PowersOff", 0x0C, false, true},
    {"Flag2PowersOff", 0x02, false, true},
    {"Flag2WithADriverThatWaitsPowersOff", 0x02, true, true},
};

class OtherModulesDriver : public EarlyPlatform, public ::testing::WithParamInterface<OtherDriverCase> {};

TEST_P(OtherModulesDriver, PowersOffForFlags2And4OnceTheClearHasReachedThePmic) {
  const OtherDriverCase& c = GetParam();
  prepare([&](sim::Board& b) {
    b.pmic.type = sim::PmicType::Type5;
    b.pmic.opsHob = sim::PmicOpsHobBoard{sim::PmicType::None, false, true, c.writesWait};
    b.pmic.registers[0x02] = c.events;
  });
  if (!c.powersOff) {
    EXPECT_EQ(earlyPlatformInit(), published::EFI_SUCCESS);
    // Nothing cleared: the events stay latched for a later phase to see.
    EXPECT_TRUE(serviceCallsSinceMark("ClearPowerEvents").empty());
    machine().spend(1'000'000);
    machine().i2c().sync();
    EXPECT_EQ(machine().pmic().registerValue(4, kType5Address, 0x02), c.events);
    EXPECT_NE(notification(published::kEndOfPeiPhasePpi), nullptr);
    return;
  }
  auto stop = runUntilStop([] { EarlyPlatformInit(); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->outcome, sim::Outcome::PowerOff);

  // The other module's write [S][34+W][02][0F][P], queued in bus 4's controller, which
  // it finds placed and running; then bus 4 is idle before the power-off writes begin.
  std::vector<std::string> expected = {
      "pei ClearPowerEvents the PMIC driver of another module",
      "mmio R E00C5004/2",  // I2C4_CFG.CMD: memory space on
      "mmio R E00C5010/4",  // I2C4_CFG.BAR0
      "mmio R FE95009C/4",  // ENABLE_STATUS: running
      "mmio R E00C5010/4",
      "mmio W FE950004/4 34",   // TARGET_ADDRESS
      "mmio W FE950010/4 02",   // DATA_COMMAND: the register
      "mmio W FE950010/4 20F",  // the value, with STOP
  };
  // Four bytes of nine bits at 400 kHz, 90 us on the wire: polls 10 us apart find the
  // controller busy seven times, then the transfer has ended.
  constexpr int kBusyPolls = 7;
  if (c.writesWait) {
    // The driver waits itself (its own polls, an abort check before each status read);
    // the module's wait then finds the bus idle at once.
    expected.push_back("mmio R E00C5010/4");
    for (int poll = 0; poll <= kBusyPolls; poll++) {
      expected.insert(expected.end(), {"mmio R FE950034/4", "mmio R FE950070/4"});
    }
    expected.insert(expected.end(), {"i2c W 4:34+02 0F", "mmio R FE950034/4", "mmio R FE950070/4"});
  } else {
    expected.insert(expected.end(), kBusyPolls, "mmio R FE950070/4");
    expected.push_back("i2c W 4:34+02 0F");
  }
  expected.push_back("mmio R FE950070/4");  // the module's wait: transmit FIFO empty, no activity
  expected.insert(expected.end(),
                  {"io W 428/4 00", "io W 420/4 FFFFFFFF", "io W 402/2 00", "io W 400/2 FFFF", "io W 430/4 00",
                   "io W 434/4 FFFFFFFF", "io R 430/2", "io W 430/4 00", "io W 404/4 1C00", "io W 404/4 3C00"});
  std::vector<std::string> seen;
  for (const std::string& line : accessLines(
           inSpaces(accessesSinceMark(), {sim::Space::Mmio, sim::Space::Io, sim::Space::I2c, sim::Space::Service}))) {
    if (line.rfind("pei ClearPowerEvents", 0) == 0 || !seen.empty()) {
      seen.push_back(line);
    }
  }
  // The HOB lookups of the module's delays are no hardware access.
  std::erase_if(seen, [](const std::string& line) { return line.rfind("pei GetHobList", 0) == 0; });
  EXPECT_TRUE(sameLines(seen, expected));

  // The events are cleared in the PMIC: the next boot does not find them again.
  EXPECT_EQ(machine().pmic().registerValue(4, kType5Address, 0x02) & 0x0F, 0);
  EXPECT_EQ(notification(published::kEndOfPeiPhasePpi), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, OtherModulesDriver, ::testing::ValuesIn(kOtherDriverCases),
                         [](const auto& info) { return std::string(info.param.name); });

//
// Bit 4 of 0xFED030B0, through whole boots whose record another module changed.
//

struct Bit4Case {
  const char* name;
  uint8_t setupByte;                                 // 0x1F0
  std::optional<std::pair<uint8_t, uint8_t>> board;  // BoardId, BoardRev; none: as PreMemoryInit leaves it
  sim::PmicType type;
  std::optional<uint8_t> identity;
  std::optional<uint8_t> revision;
  bool set;
};

const Bit4Case kBit4Cases[] = {
    {"Board6NeverByRule", 2, std::nullopt, sim::PmicType::Type1, 0x1F, 0xC0, false},
    {"AlwaysForValue1", 1, std::nullopt, sim::PmicType::None, {}, {}, true},
    {"NeverForValue0", 0, std::pair<uint8_t, uint8_t>{3, 0}, sim::PmicType::None, {}, {}, false},
    {"NeverForValue3", 3, std::pair<uint8_t, uint8_t>{3, 0}, sim::PmicType::None, {}, {}, false},
    {"Board3Always", 2, std::pair<uint8_t, uint8_t>{3, 0}, sim::PmicType::None, {}, {}, true},
    {"Board2Identity1FRevisionB3", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x1F, 0xB3, true},
    {"Board2Identity1FRevisionB2", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x1F, 0xB2, false},
    {"Board2Identity2BRevisionC0", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x2B, 0xC0, true},
    {"Board2Identity2BRevisionBF", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x2B, 0xBF, false},
    {"Board2Identity00", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x00, 0xFF, false},
    {"Board2OtherIdentity", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type5, {}, {}, true},
    {"Board2WithoutIdentityCountsAsZero", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::None, {}, {}, false},
    {"Board4Revision2", 2, std::pair<uint8_t, uint8_t>{4, 2}, sim::PmicType::Type1, 0x1F, 0xC0, false},
    {"Board4Revision3", 2, std::pair<uint8_t, uint8_t>{4, 3}, sim::PmicType::Type1, 0x1F, 0xC0, true},
    {"Board4Revision3IdentityBelowB3", 2, std::pair<uint8_t, uint8_t>{4, 3}, sim::PmicType::Type1, 0x1F, 0xB2, false},
    // Board 2, identity by identity around the excluded 0x00 and 0x01 and the two
    // named variants: only 0x00 and 0x01 leave the bit clear whatever the revision,
    // and 0x1F and 0x2B set it from their revision on.
    {"Board2Identity01", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x01, 0xFF, false},
    {"Board2Identity02", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x02, 0x00, true},
    {"Board2IdentityFF", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0xFF, 0x00, true},
    {"Board2Identity1E", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x1E, 0x00, true},
    {"Board2Identity20", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x20, 0x00, true},
    {"Board2Identity2A", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x2A, 0x00, true},
    {"Board2Identity2C", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x2C, 0x00, true},
    {"Board2Identity1FRevisionB4", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x1F, 0xB4, true},
    {"Board2Identity2BRevisionC1", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x2B, 0xC1, true},
    // Identity 0x2B at the revision 0x1F needs, and 0x1F at the one 0x2B needs.
    {"Board2Identity2BRevisionB3", 2, std::pair<uint8_t, uint8_t>{2, 0}, sim::PmicType::Type1, 0x2B, 0xB3, false},
    // Board 4: revision 3 and above, identity 0x1F only, revision 0xB3 and above.
    {"Board4Revision4", 2, std::pair<uint8_t, uint8_t>{4, 4}, sim::PmicType::Type1, 0x1F, 0xC0, true},
    {"Board4Revision3IdentityB3", 2, std::pair<uint8_t, uint8_t>{4, 3}, sim::PmicType::Type1, 0x1F, 0xB3, true},
    {"Board4Revision3Identity2B", 2, std::pair<uint8_t, uint8_t>{4, 3}, sim::PmicType::Type1, 0x2B, 0xC0, false},
    {"Board4Revision3OtherIdentity", 2, std::pair<uint8_t, uint8_t>{4, 3}, sim::PmicType::Type5, {}, {}, false},
    // The boards beside 2, 3 and 4, with a PMIC board 2 would set the bit for.
    {"Board1OtherIdentity", 2, std::pair<uint8_t, uint8_t>{1, 3}, sim::PmicType::Type5, {}, {}, false},
    {"Board5OtherIdentity", 2, std::pair<uint8_t, uint8_t>{5, 3}, sim::PmicType::Type5, {}, {}, false},
    {"Board3Revision0WithIdentity00", 2, std::pair<uint8_t, uint8_t>{3, 0}, sim::PmicType::Type1, 0x00, 0x00, true},
};

class PmBlockBit4 : public EarlyPlatform, public ::testing::WithParamInterface<Bit4Case> {};

TEST_P(PmBlockBit4, FollowsSetupBoardAndPmicIdentity) {
  const Bit4Case& c = GetParam();
  boot([&](sim::Board& b) {
    b.variables.push_back(setupVariable({{setup::kPmBlockBit4, c.setupByte}}));
    if (c.board) {
      b.recordChanges.push_back({0x02, {c.board->first, c.board->second}});
    }
    b.pmic.type = c.type;
    b.pmic.identity = c.identity;
    b.pmic.revision = c.revision;
    // A type-1 table handed over by another module: the module's own probe knows only
    // three identities, and the rule has to see every other one too.
    if (c.type == sim::PmicType::Type1) {
      b.pmic.opsHob = sim::PmicOpsHobBoard{.type = sim::PmicType::Type1};
    }
  });
  machine().chipset().pmc().set(kPmControlB0, 0x00000001);
  sim::BootResult result = sim::runBoot(machine());
  EXPECT_EQ(result.outcome, sim::Outcome::Handoff) << result.detail;
  auto step = std::find_if(result.steps.begin(), result.steps.end(),
                           [](const sim::StepRecord& s) { return s.name == "EarlyPlatformInit"; });
  ASSERT_NE(step, result.steps.end());
  EXPECT_EQ(step->status, published::EFI_SUCCESS);
  // Between the identity read and the legacy word 0x24, the power-management block
  // sees bit 4 set by a read-modify-write that keeps the other bits, or nothing.
  std::vector<sim::TraceEntry> untilWord24 =
      upTo(stepAccesses(machine().trace().expand(), "EarlyPlatformInit"), "mmio W FED08024/2 00");
  ASSERT_FALSE(untilWord24.empty());
  std::vector<sim::TraceEntry> pmBlock;
  for (const sim::TraceEntry& e : untilWord24) {
    if (e.space == sim::Space::Mmio && e.address >= 0xFED03000 && e.address < 0xFED04000) {
      pmBlock.push_back(e);
    }
  }
  std::vector<std::string> expected;
  if (c.set) {
    expected = {"mmio R FED030B0/4", "mmio W FED030B0/4 11"};
  }
  EXPECT_TRUE(sameAccesses(pmBlock, expected));
  EXPECT_EQ(machine().chipset().pmc().get(kPmControlB0), c.set ? 0x11u : 0x01u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PmBlockBit4, ::testing::ValuesIn(kBit4Cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
