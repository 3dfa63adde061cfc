#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Chipset.h"
#include "context/Context.h"
#include "devices/Chipset.h"
#include "devices/Rtc.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "support/AccessSequence.h"
#include "support/BenchTest.h"
#include "support/Setup.h"

namespace {

using namespace bench_test;

constexpr uint32_t kFed1CControl = 0xFED1C000;
constexpr uint32_t kPmControl08 = 0xFED03008;
constexpr uint32_t kPmConfiguration = 0xFED03020;
constexpr uint32_t kHpetConfiguration = 0xFED00010;
constexpr uint32_t kSpiStatus = 0xFED01004;
constexpr uint32_t kSpiControlB0 = 0xFED010B0;
constexpr uint32_t kSpiStatusB4 = 0xFED010B4;
constexpr uint8_t kPreviousWakeCause = 0x5A;

class PmLegacyBlocks : public BenchTest {
 protected:
  // The blocks are placed as the pre-memory hook leaves them; the wake cause of an
  // earlier boot is in extended CMOS.
  void bootWith(const std::function<void(sim::Board&)>& describe = {}) {
    boot([&](sim::Board& b) {
      b.rtc.extendedCmos[0x2E] = kPreviousWakeCause;
      b.rtc.registers[sim::rtc::REGISTER_B] = 0x02;
      if (describe) {
        describe(b);
      }
    });
    machine().context().mmioWrite(0xE00F8050, 4, 0xFED08002);
    machine().context().mmioWrite(0xE00F80F0, 4, 0xFED1C001);
    machine().chipset().blockFed1C().set(0, 0x40);
    mark();
  }

  void initPmLegacyBlocks(const SETUP_CONFIG& setup) {
    run([&] { return InitPmLegacyBlocks(machine().pei().services(), &setup), 0; });
  }

  size_t accessesTo(sim::Space space, uint32_t address, bool writesOnly = false) const {
    size_t count = 0;
    for (const sim::TraceEntry& e : accessesSinceMark(space)) {
      count += e.address == address && (!writesOnly || e.write);
    }
    return count;
  }

  uint8_t extendedCmos(uint8_t index) { return static_cast<uint8_t>(machine().rtc().extended().get(index)); }
  sim::RegisterBlock& acpi() { return machine().chipset().acpi(); }

  CHIPSET_CONFIG_PPI* chipsetConfig(EFI_PEI_PPI_DESCRIPTOR** descriptor = nullptr) {
    void* ppi = nullptr;
    return published::EFI_ERROR(locate(published::kChipsetConfigPpi, &ppi, descriptor))
               ? nullptr
               : static_cast<CHIPSET_CONFIG_PPI*>(ppi);
  }
};

struct BootModeCase {
  const char* name;
  EFI_BOOT_MODE mode;
  bool enablesFed1C;
  bool enablesHpet;
  bool recordsWakeCause;
};

// Each mode a condition names, and its neighbours on both sides.
const BootModeCase kBootModeCases[] = {
    {"Normal", 0x00, true, false, true},
    {"OtherMode", 0x05, true, false, true},
    {"JustBelowS3Resume", 0x10, true, false, true},
    {"S3Resume", 0x11, true, true, false},
    {"FlashUpdate", 0x12, false, false, true},
    {"JustAboveFlashUpdate", 0x13, true, false, true},
    {"JustBelowRecovery", 0x1F, true, false, true},
    {"Recovery", 0x20, false, false, true},
    {"JustAboveRecovery", 0x21, true, false, true},
};

class PmBootMode : public PmLegacyBlocks, public ::testing::WithParamInterface<BootModeCase> {};

TEST_P(PmBootMode, DecidesTheFed1CEnableTheHpetAndTheWakeRecord) {
  const BootModeCase& c = GetParam();
  bootWith([&](sim::Board& b) {
    b.bootMode = c.mode;
    b.pm1Status = 0x0100;
  });
  acpi().set(sim::acpi::GPE0_STS, 0x00010000);
  initPmLegacyBlocks(setupConfig({}));

  // The boot-mode bits, up to the flash controller's status read: bit 0 at 0xFED1C000
  // except on recovery and flash update, where it is not even read; bit 4 at
  // 0xFED03008 on every boot; the HPET enable on S3 resume only.
  std::vector<Access> bootModeBits;
  if (c.enablesFed1C) {
    bootModeBits.insert(bootModeBits.end(), {mmioRead(kFed1CControl, 1), mmioWrite(kFed1CControl, 0x41, 1)});
  }
  bootModeBits.insert(bootModeBits.end(), {mmioRead(kPmControl08, 1), mmioWrite(kPmControl08, 0x10, 1)});
  if (c.enablesHpet) {
    bootModeBits.insert(bootModeBits.end(), {mmioRead(kHpetConfiguration, 1), mmioWrite(kHpetConfiguration, 0x01, 1)});
  }
  bootModeBits.push_back(mmioRead(kSpiStatus, 4));
  const std::vector<sim::TraceEntry> accesses = inSpaces(accessesSinceMark(), {sim::Space::Mmio, sim::Space::Io});
  EXPECT_TRUE(sameAccesses(upTo(accesses, accessLine(mmioRead(kSpiStatus, 4))), accessLines(bootModeBits)));
  EXPECT_EQ(machine().chipset().blockFed1C().get(0), c.enablesFed1C ? 0x41u : 0x40u);
  EXPECT_EQ(accessesTo(sim::Space::Mmio, kFed1CControl), c.enablesFed1C ? 2u : 0u);
  EXPECT_EQ(machine().chipset().pmc().get(0x08), 0x10u);
  EXPECT_EQ(machine().chipset().hpet().get(sim::kHpetConfiguration), c.enablesHpet ? 1u : 0u);
  EXPECT_EQ(accessesTo(sim::Space::Mmio, kHpetConfiguration), c.enablesHpet ? 2u : 0u);
  // Outside S3 resume the wake cause is recorded and the status registers cleared,
  // three reads then five writes; on S3 resume none of them is reached, the earlier
  // cause and the status bits stay.
  std::vector<Access> wakeRecord;
  if (c.recordsWakeCause) {
    wakeRecord = {ioRead(0x400, 2),         ioRead(0x420, 4),          ioRead(0x434, 4),
                  ioWrite(0x72, 0x2E, 1),   ioWrite(0x73, 0, 1),       ioWrite(0x72, 0x2E, 1),
                  ioWrite(0x73, 1, 1),      ioWrite(0x400, 0x0900, 2), ioWrite(0x420, 0xFFFF2636, 4),
                  ioWrite(0x434, 0x6074, 4)};
  }
  EXPECT_TRUE(sameAccesses(fromTo(accesses, accessLine(ioRead(0x400, 2)), accessLine(ioWrite(0x434, 0x6074, 4))),
                           accessLines(wakeRecord)));
  EXPECT_EQ(accessesTo(sim::Space::Io, 0x400) + accessesTo(sim::Space::Io, 0x434), c.recordsWakeCause ? 4u : 0u);
  EXPECT_EQ(extendedCmos(0x2E), c.recordsWakeCause ? 1 : kPreviousWakeCause);
  EXPECT_EQ(acpi().get(sim::acpi::PM1_STS), c.recordsWakeCause ? 0u : 0x0100u);
  EXPECT_EQ(acpi().get(sim::acpi::GPE0_STS), c.recordsWakeCause ? 0u : 0x00010000u);
  EXPECT_EQ(accessesTo(sim::Space::Io, 0x420, true), c.recordsWakeCause ? 1u : 0u);
  // Everything else runs in every mode.
  EXPECT_NE(chipsetConfig(), nullptr);
  EXPECT_EQ(machine().chipset().legacy().get(0x5C), 0x0213u);
  EXPECT_EQ(machine().chipset().nmiControl().get(0), 0x0Cu);
}

INSTANTIATE_TEST_SUITE_P(Cases, PmBootMode, ::testing::ValuesIn(kBootModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The legacy block's fixed words, each stored and read back, in this order.
const std::pair<uint32_t, uint16_t> kLegacyWords[] = {
    {0xFED0805C, 0x0213}, {0xFED0805A, 0x0007}, {0xFED08054, 0x0005}, {0xFED08050, 0x2301}, {0xFED0804C, 0x0006},
    {0xFED0804A, 0x0005}, {0xFED08048, 0x0004}, {0xFED08044, 0x0002}, {0xFED08042, 0x0001}, {0xFED08040, 0x0000},
};

std::vector<Access> cmosWrite(uint8_t index, uint8_t value) {
  return {ioWrite(0x72, index, 1), ioWrite(0x73, value, 1)};
}

TEST_F(PmLegacyBlocks, RunsItsStepsInOrderAndProgramsThePowerManagementRegisters) {
  // A normal boot after an RTC power loss (0xFED03020 bit 2, bits 5..4 and 0 set too), started
  // by the power button, with the flash controller's bit 14 set; every register that is
  // read-modify-written holds a bit of its own that must stay.
  bootWith([](sim::Board& b) {
    b.pmConfiguration = 0x00000035;
    b.pm1Status = 0x0100;
  });
  machine().chipset().pmc().set(0x08, 0x01);
  machine().chipset().spi().set(0x04, 0x00004000);
  acpi().set(sim::acpi::GPE0_STS, 0x00000001);
  acpi().set(sim::acpi::ALT_STS, 0x00000002);
  acpi().set(sim::acpi::CONTROL_68, 0x00000001);
  machine().chipset().legacy().set(0x80, 0x01);
  machine().chipset().nmiControl().set(0, 0x03);
  machine().chipset().lpc().set(0x04, 0x0010);
  initPmLegacyBlocks(setupConfig({{setup::kCmosIndex10Value, 0xA1},
                                  {setup::kCmosIndex12Value, 0xA2},
                                  {setup::kCmosIndex15Value, 0xA3},
                                  {setup::kCmosIndex16Value, 0xA4},
                                  {setup::kCmosIndex13Base, 0x05}}));

  std::vector<Access> expected = {
      // Boot-mode bits: 0xFED1C000 bit 0, 0xFED03008 bit 4, each a byte read-modify-write.
      mmioRead(kFed1CControl, 1), mmioWrite(kFed1CControl, 0x41, 1), mmioRead(kPmControl08, 1),
      mmioWrite(kPmControl08, 0x11, 1),
      // CHIPSET_CONFIG_PPI: with bit 14 of the flash controller's 0x04, 0xB0 cleared and 0xB4 read.
      mmioRead(kSpiStatus, 4), mmioWrite(kSpiControlB0, 0, 4), mmioRead(kSpiStatusB4, 4)};
  // The chipset registers: no port-0xA0 update is enabled, the ten legacy words.
  for (auto [address, value] : kLegacyWords) {
    expected.push_back(mmioWrite(address, value, 2));
    expected.push_back(mmioRead(address, 2));
  }
  std::vector<Access> rest = {// The wake cause: the three statuses read, 0x2E cleared then set, the statuses cleared.
                              ioRead(0x400, 2), ioRead(0x420, 4), ioRead(0x434, 4)};
  rest.insert(rest.end(), {ioWrite(0x72, 0x2E, 1), ioWrite(0x73, 0, 1), ioWrite(0x72, 0x2E, 1), ioWrite(0x73, 1, 1),
                           ioWrite(0x400, 0x0900, 2), ioWrite(0x420, 0xFFFF2637, 4), ioWrite(0x434, 0x00006076, 4),
                           // 0xFED03020 bits 16 then 14, each its own read-modify-write.
                           mmioRead(kPmConfiguration, 4), mmioWrite(kPmConfiguration, 0x00010035, 4),
                           mmioRead(kPmConfiguration, 4), mmioWrite(kPmConfiguration, 0x00014035, 4),
                           // Enables cleared, 0x468 bit 11, 0xFED08080 bit 4, 0x464 read once.
                           ioWrite(0x402, 0, 2), ioWrite(0x428, 0, 4), ioRead(0x468, 2), ioWrite(0x468, 0x0801, 2),
                           mmioRead(0xFED08080, 1), mmioWrite(0xFED08080, 0x11, 1), ioRead(0x464, 4)});
  // The extended CMOS bytes 0x10, 0x12, 0x15, 0x16 and 0x13 (0x05 + 0x80).
  for (auto [index, value] :
       {std::pair<uint8_t, uint8_t>{0x10, 0xA1}, {0x12, 0xA2}, {0x15, 0xA3}, {0x16, 0xA4}, {0x13, 0x85}}) {
    auto pair = cmosWrite(index, value);
    rest.insert(rest.end(), pair.begin(), pair.end());
  }
  rest.insert(rest.end(),
              {// The RTC power loss seen in bit 2: register B with SET, then without, register A cleared.
               mmioRead(kPmConfiguration, 1), ioWrite(0x70, 0x0B, 1), ioRead(0x71, 1), ioWrite(0x71, 0x82, 1),
               ioWrite(0x70, 0x0B, 1), ioWrite(0x71, 0x02, 1), ioWrite(0x70, 0x0A, 1), ioWrite(0x71, 0x00, 1),
               // Port 0x61 bits 3..2, the chipset's command register, then 0xFED03020 bits 5..4
               // cleared and bit 3 set with bit 2 written back as read.
               ioRead(0x61, 1), ioWrite(0x61, 0x0F, 1), mmioRead(0xE00F8004, 2), mmioWrite(0xE00F8004, 0x0117, 2),
               mmioRead(kPmConfiguration, 1), mmioWrite(kPmConfiguration, 0x0D, 1)});
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_TRUE(sameAccesses(inSpaces(accessesSinceMark(), {sim::Space::Mmio, sim::Space::Io}), accessLines(expected)));

  // Bit 16 set; the one written to bit 14 cleared that failure status.
  EXPECT_EQ(machine().chipset().pmc().get(sim::kPmConfiguration), 0x0001000Du);
  EXPECT_EQ(machine().chipset().lpc().get(0x04), 0x0117u);
}

struct CmosByteCase {
  const char* name;
  uint8_t base;       // "Setup" 0x0EB
  uint8_t noHighBit;  // "Setup" 0x0EE
  uint8_t value;
};

// 0x80 is added when byte 0x0EE is 0, modulo 256.
const CmosByteCase kCmosByteCases[] = {
    {"WrapsModulo256", 0x90, 0, 0x10},
    {"NoHighBitWithNonZeroByte", 0x90, 1, 0x90},
    {"AddsTheHighBit", 0x7F, 0, 0xFF},
    {"AnyNonZeroValueAddsNothing", 0x7F, 0xFF, 0x7F},
};

class CmosIndex13 : public PmLegacyBlocks, public ::testing::WithParamInterface<CmosByteCase> {};

TEST_P(CmosIndex13, IsTheBaseWithTheHighBitUnlessSuppressed) {
  bootWith();
  initPmLegacyBlocks(
      setupConfig({{setup::kCmosIndex13Base, GetParam().base}, {setup::kCmosIndex13NoHighBit, GetParam().noHighBit}}));
  EXPECT_EQ(extendedCmos(0x13), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Cases, CmosIndex13, ::testing::ValuesIn(kCmosByteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PmLegacyBlocks, CopiesFourSetupBytesToExtendedCmosInOrder) {
  bootWith();
  initPmLegacyBlocks(setupConfig({{setup::kCmosIndex10Value, 0xA1},
                                  {setup::kCmosIndex12Value, 0xA2},
                                  {setup::kCmosIndex15Value, 0xA3},
                                  {setup::kCmosIndex16Value, 0xA4},
                                  {setup::kCmosIndex13Base, 0x05},
                                  {setup::kCmosIndex13NoHighBit, 1}}));
  // 0x10, 0x12, 0x15, 0x16, then 0x13, each index then value.
  EXPECT_TRUE(inOrder({ioWrite(0x72, 0x10, 1), ioWrite(0x73, 0xA1, 1), ioWrite(0x72, 0x12, 1), ioWrite(0x73, 0xA2, 1),
                       ioWrite(0x72, 0x15, 1), ioWrite(0x73, 0xA3, 1), ioWrite(0x72, 0x16, 1), ioWrite(0x73, 0xA4, 1),
                       ioWrite(0x72, 0x13, 1), ioWrite(0x73, 0x05, 1)}));
  EXPECT_EQ(extendedCmos(0x10), 0xA1);
  EXPECT_EQ(extendedCmos(0x12), 0xA2);
  EXPECT_EQ(extendedCmos(0x15), 0xA3);
  EXPECT_EQ(extendedCmos(0x16), 0xA4);
}

struct WakeCase {
  const char* name;
  uint16_t pm1Status;
  uint32_t gpe0Status;
  uint8_t wakeCause;
};

// The power button (PM1_STS bit 8) or any of bits 31..16 of the event status.
const WakeCase kWakeCases[] = {
    {"PowerButton", 0x0100, 0x0000FFFF, 1},
    {"LowerEventBitsDoNotCount", 0x0000, 0x0000FFFF, 0},
    {"UpperEventBit", 0x0000, 0x80000000, 1},
    {"LowestUpperEventBit", 0x0000, 0x00010000, 1},
    {"OtherPm1StatusBits", 0x8800, 0x00000000, 0},
    {"Nothing", 0x0000, 0x00000000, 0},
    // The bits on both sides of the power button's do not count.
    {"BitsBesideThePowerButton", 0x0280, 0x00000000, 0},
};

class WakeCause : public PmLegacyBlocks, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WakeCause, IsRecordedThenTheStatusRegistersAreCleared) {
  const WakeCase& c = GetParam();
  bootWith([&](sim::Board& b) { b.pm1Status = c.pm1Status; });
  acpi().set(sim::acpi::GPE0_STS, c.gpe0Status);
  acpi().set(sim::acpi::ALT_STS, 0x00000003);
  initPmLegacyBlocks(setupConfig({}));
  EXPECT_EQ(extendedCmos(0x2E), c.wakeCause);
  // Read in this order, 0x2E first cleared and set only for a wake cause, the statuses
  // written back with their fixed clear masks; nothing else between.
  std::vector<Access> expected = {ioRead(0x400, 2), ioRead(0x420, 4), ioRead(0x434, 4), ioWrite(0x72, 0x2E, 1),
                                  ioWrite(0x73, 0, 1)};
  if (c.wakeCause == 1) {
    expected.push_back(ioWrite(0x72, 0x2E, 1));
    expected.push_back(ioWrite(0x73, 1, 1));
  }
  const Access lastClear = ioWrite(0x434, 0x00000003 | 0x00006074, 4);
  expected.push_back(ioWrite(0x400, 0x0900, 2));
  expected.push_back(ioWrite(0x420, c.gpe0Status | 0xFFFF2636, 4));
  expected.push_back(lastClear);
  EXPECT_TRUE(sameAccesses(fromTo(inSpaces(accessesSinceMark(), {sim::Space::Mmio, sim::Space::Io}),
                                  accessLine(ioRead(0x400, 2)), accessLine(lastClear)),
                           accessLines(expected)));
  EXPECT_EQ(accessesTo(sim::Space::Io, 0x73, true), c.wakeCause == 1 ? 7u : 6u);
  // PM1_STS bits 8 and 11 are cleared; others stay.
  EXPECT_EQ(acpi().get(sim::acpi::PM1_STS), c.pm1Status & ~0x0900u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WakeCause, ::testing::ValuesIn(kWakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RtcPowerCase {
  const char* name;
  uint32_t pmConfiguration;
  bool rearmsRtc;
  uint32_t pmConfigurationAfter;
};

// Bit 2 of 0xFED03020 is the RTC power-loss indication; it is written back as read.
const RtcPowerCase kRtcPowerCases[] = {
    {"PowerLost", 0x00000034, true, 0x0001000C},
    {"PowerKept", 0x00000030, false, 0x00010008},
    {"OnlyBit2", 0x00000004, true, 0x0001000C},
    {"OnlyBit3", 0x00000008, false, 0x00010008},
    // Bit 6, beside the cleared bits 5..4, is kept.
    {"Bit6Kept", 0x00000070, false, 0x00010048},
    // Both failure statuses latched: written back as one, so cleared by the first write.
    {"FailureStatusesLatched", 0x00004230, false, 0x00010008},
};

class RtcRearm : public PmLegacyBlocks, public ::testing::WithParamInterface<RtcPowerCase> {};

TEST_P(RtcRearm, HappensOnlyAfterAnRtcPowerLoss) {
  const RtcPowerCase& c = GetParam();
  bootWith([&](sim::Board& b) { b.pmConfiguration = c.pmConfiguration; });
  initPmLegacyBlocks(setupConfig({}));
  if (c.rearmsRtc) {
    // Register B with SET (bit 7), then without; register A cleared.
    EXPECT_TRUE(inOrder({ioWrite(0x70, 0x0B, 1), ioRead(0x71, 1), ioWrite(0x71, 0x82, 1), ioWrite(0x70, 0x0B, 1),
                         ioWrite(0x71, 0x02, 1), ioWrite(0x70, 0x0A, 1), ioWrite(0x71, 0x00, 1)}));
    EXPECT_EQ(accessesTo(sim::Space::Io, 0x70) + accessesTo(sim::Space::Io, 0x71), 7u);
    EXPECT_EQ(machine().rtc().registers().get(sim::rtc::REGISTER_B), 0x02u);
    EXPECT_EQ(machine().rtc().registers().get(sim::rtc::REGISTER_A), 0x00u);
  } else {
    EXPECT_EQ(accessesTo(sim::Space::Io, 0x70) + accessesTo(sim::Space::Io, 0x71), 0u);
  }
  EXPECT_EQ(machine().chipset().pmc().get(sim::kPmConfiguration), c.pmConfigurationAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, RtcRearm, ::testing::ValuesIn(kRtcPowerCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SpiCase {
  const char* name;
  uint32_t status;
  bool clearsB0;
};

const SpiCase kSpiCases[] = {{"Bit14Set", 0x00004000, true}, {"Bit14Clear", 0xFFFFBFFF, false}};

class SpiBit14 : public PmLegacyBlocks, public ::testing::WithParamInterface<SpiCase> {};

TEST_P(SpiBit14, DecidesWhetherTheFlashControllerRegisterIsCleared) {
  bootWith();
  machine().chipset().spi().set(0x04, GetParam().status);
  machine().chipset().spi().set(0xB0, 0x00001234);
  initPmLegacyBlocks(setupConfig({}));
  if (GetParam().clearsB0) {
    // 0xB0 cleared, then 0xB4 read once.
    EXPECT_TRUE(inOrder({mmioRead(kSpiStatus, 4), mmioWrite(kSpiControlB0, 0, 4), mmioRead(kSpiStatusB4, 4)}));
    EXPECT_EQ(machine().chipset().spi().get(0xB0), 0u);
  } else {
    EXPECT_EQ(accessesTo(sim::Space::Mmio, kSpiControlB0), 0u);
    EXPECT_EQ(accessesTo(sim::Space::Mmio, kSpiStatusB4), 0u);
    EXPECT_EQ(machine().chipset().spi().get(0xB0), 0x1234u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SpiBit14, ::testing::ValuesIn(kSpiCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PmLegacyBlocks, ChipsetConfigPpiPublishesTheBlocksAndTheSetupChoices) {
  bootWith();
  initPmLegacyBlocks(setupConfig({{setup::kHpetEnable, 0xA7}, {setup::kChipsetConfigByte31, 0x5C}}));
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  CHIPSET_CONFIG_PPI* config = chipsetConfig(&descriptor);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  // Its four pool blocks, in this order: descriptor, structure, timer block, one byte.
  std::vector<std::string> allocations;
  for (const sim::TraceEntry& e : serviceCallsSinceMark("AllocatePool")) {
    allocations.emplace_back(e.detail);
  }
  EXPECT_EQ(allocations, (std::vector<std::string>{"0xc bytes", "0x34 bytes", "0x8 bytes", "0x1 bytes"}));

  // The 52 bytes as other modules read them; unassigned bytes are 0, not pool content.
  const uint8_t expected[0x28] = {
      0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0xD0, 0xFE,  // revision, 0, unassigned, flash controller
      0x00, 0x30, 0xD0, 0xFE, 0x00, 0x00, 0x00, 0x00,  // power management, unassigned
      0x00, 0xC0, 0xD0, 0xFE, 0x00, 0x80, 0xD0, 0xFE,  // pad configuration, legacy
      0x00, 0x50, 0xD0, 0xFE, 0x00, 0xC0, 0xD1, 0xFE,  // 0xFED05000, 0xFED1C000
      0x00, 0x00, 0xF0, 0xFE, 0x00, 0x04, 0x00, 0x05,  // 0xFEF00000, I/O 0x400, I/O 0x500
  };
  auto* bytes = reinterpret_cast<const uint8_t*>(config);
  for (size_t i = 0; i < sizeof expected; i++) {
    EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;
  }
  EXPECT_EQ(bytes[0x30], 0x00);
  EXPECT_EQ(bytes[0x31], 0x5C);
  EXPECT_EQ(bytes[0x32], 0x00);
  EXPECT_EQ(bytes[0x33], 0x00);

  // The timer block: HPET enable from "Setup", three cleared bytes, the HPET base.
  uint32_t timerAddress;
  std::memcpy(&timerAddress, bytes + 0x28, 4);
  const uint8_t timer[8] = {0xA7, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0xFE};
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(uintptr_t{timerAddress}), timer, 8), 0);
  // The one-byte block holds 1.
  uint32_t flagAddress;
  std::memcpy(&flagAddress, bytes + 0x2C, 4);
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(uintptr_t{flagAddress}), 1);
}

class ChipsetConfigAllocation : public PmLegacyBlocks, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ChipsetConfigAllocation, AFailingAllocationLeavesThePpiOutAndTheRestRuns) {
  bootWith([](sim::Board& b) {
    b.serviceFaults.fail(sim::Service::Allocation, GetParam());
    b.pm1Status = 0x0100;
  });
  ASSERT_EQ(machine().pei().allocationCount(), 0u);
  initPmLegacyBlocks(setupConfig({{setup::kCmosIndex10Value, 0xA1}}));
  // Descriptor, structure, timer block or one-byte block missing: no PPI.
  EXPECT_EQ(chipsetConfig(), nullptr);
  // The chipset registers, the power-management registers and the CMOS bytes follow.
  EXPECT_EQ(machine().chipset().legacy().get(0x40), 0u);
  EXPECT_EQ(machine().chipset().legacy().get(0x5C), 0x0213u);
  EXPECT_EQ(extendedCmos(0x10), 0xA1);
  EXPECT_EQ(extendedCmos(0x2E), 1);
  EXPECT_EQ(machine().chipset().lpc().get(0x04), 0x0107u);
}

INSTANTIATE_TEST_SUITE_P(Allocations, ChipsetConfigAllocation, ::testing::Values(1u, 2u, 3u, 4u),
                         [](const auto& info) { return "Allocation" + std::to_string(info.param); });

}  // namespace
