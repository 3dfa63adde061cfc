// Power-management, timer, RTC and legacy I/O functions brought into their boot
// state, and CHIPSET_CONFIG_PPI published.

#include "Chipset.h"
#include "PeiSupport.h"
#include "PowerControl.h"
#include "hw/RegisterAccess.h"
#include "pi/Guids.h"

namespace {

constexpr uint32_t kSpiBase = 0xFED01000;
constexpr uint32_t kPmcBase = 0xFED03000;
constexpr uint32_t kBlockFed05000 = 0xFED05000;
constexpr uint32_t kLegacyBase = 0xFED08000;
constexpr uint32_t kPadConfigBase = 0xFED0C000;
constexpr uint32_t kBlockFed1C000 = 0xFED1C000;
constexpr uint32_t kBlockFef00000 = 0xFEF00000;
constexpr uint32_t kHpetBase = 0xFED00000;
constexpr uint16_t kAcpiIoBase = 0x0400;
constexpr uint16_t kSecondIoBase = 0x0500;

constexpr uint32_t kBlockFed1C000Control = kBlockFed1C000;  // bit 0 set outside recovery and flash update
constexpr uint32_t kPmcControl08 = kPmcBase + 0x08;         // bit 4 set on every boot
constexpr uint32_t kPmConfiguration = kPmcBase + 0x20;      // bit 2: the RTC lost power
constexpr uint32_t kHpetGeneralConfiguration = kHpetBase + 0x10;  // bit 0: overall enable
constexpr uint32_t kLegacyControl80 = kLegacyBase + 0x80;

// Flash controller: with bit 14 of 0x04 set, 0xB0 is cleared and 0xB4 read back.
constexpr uint32_t kSpiStatus = kSpiBase + 0x04;
constexpr uint32_t kSpiStatusBit14 = 1u << 14;
constexpr uint32_t kSpiRegisterB0 = kSpiBase + 0xB0;
constexpr uint32_t kSpiRegisterB4 = kSpiBase + 0xB4;

constexpr uint16_t PM1_STS = 0x400;
constexpr uint16_t PM1_EN = 0x402;
constexpr uint16_t GPE0_STS = 0x420;
constexpr uint16_t GPE0_EN = 0x428;
constexpr uint16_t kWakeStatus = 0x434;
constexpr uint16_t kIoRegister464 = 0x464;
constexpr uint16_t kIoRegister468 = 0x468;
constexpr uint16_t PWRBTN_STS = 1u << 8;
constexpr uint16_t kPm1StatusCleared = 0x0900;  // power button and bit 11
constexpr uint32_t kGpe0UpperHalf = 0xFFFF0000;
constexpr uint32_t kGpe0Cleared = 0xFFFF2636;
constexpr uint32_t kWakeStatusCleared = 0x00006074;

// The standard PC RTC, through the legacy index/data pair.
constexpr uint16_t kRtcIndex = 0x70;
constexpr uint16_t kRtcData = 0x71;
constexpr uint8_t kRtcRegisterA = 0x0A;
constexpr uint8_t kRtcRegisterB = 0x0B;
constexpr uint8_t kRtcSet = 0x80;  // register B bit 7 stops the update cycle

constexpr uint16_t kNmiStatusControl = 0x61;
constexpr uint32_t kChipsetCommand = PciAddress(0, 31, 0, 0x04);
constexpr uint16_t kChipsetCommandEnables = 0x0107;  // I/O, memory, bus master, SERR

// Extended CMOS bytes that carry "Setup" choices to later phases.
constexpr uint8_t kCmosWakeCause = 0x2E;
struct CMOS_FROM_SETUP {
  uint8_t Index;
  uint16_t SetupOffset;
};
constexpr CMOS_FROM_SETUP kCmosFromSetup[] = {
    {0x10, kSetupCmosIndex10Value},
    {0x12, kSetupCmosIndex12Value},
    {0x15, kSetupCmosIndex15Value},
    {0x16, kSetupCmosIndex16Value},
};
constexpr uint8_t kCmosIndex13 = 0x13;

EFI_BOOT_MODE BootMode(const EFI_PEI_SERVICES** PeiServices) {
  EFI_BOOT_MODE Mode = 0;
  (*PeiServices)->GetBootMode(PeiServices, &Mode);
  return Mode;
}

}  // namespace

void InitPmLegacyBlocks(const EFI_PEI_SERVICES** PeiServices, const SETUP_CONFIG* Setup) {
  EFI_BOOT_MODE Mode = BootMode(PeiServices);
  if (Mode != BOOT_IN_RECOVERY_MODE && Mode != BOOT_ON_FLASH_UPDATE) {
    MmioOr8(kBlockFed1C000Control, 0x01);
  }
  MmioOr8(kPmcControl08, 0x10);
  if (Mode == BOOT_ON_S3_RESUME) {
    MmioOr8(kHpetGeneralConfiguration, 0x01);
  }
  InstallChipsetConfigPpi(PeiServices, Setup);
  ProgramChipsetRegisters(Setup);
  ProgramPmAndLegacyRegisters(PeiServices, Setup);
}

// Four pool blocks: descriptor, structure, timer block, one-byte block. When any of
// them is missing the PPI is not installed. The bytes no field names are cleared.
void InstallChipsetConfigPpi(const EFI_PEI_SERVICES** PeiServices, const SETUP_CONFIG* Setup) {
  void* Blocks[4] = {};
  const uint32_t Sizes[4] = {sizeof(EFI_PEI_PPI_DESCRIPTOR), sizeof(CHIPSET_CONFIG_PPI), sizeof(CHIPSET_TIMER_BLOCK), 1};
  for (uint32_t Index = 0; Index < 4; Index++) {
    if (EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, Sizes[Index], &Blocks[Index]))) {
      return;
    }
  }
  auto* Descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(Blocks[0]);
  auto* Config = static_cast<CHIPSET_CONFIG_PPI*>(Blocks[1]);
  auto* Timer = static_cast<CHIPSET_TIMER_BLOCK*>(Blocks[2]);
  auto* Enabled = static_cast<uint8_t*>(Blocks[3]);

  ZeroBytes(Config, sizeof(*Config));
  ZeroBytes(Timer, sizeof(*Timer));
  Config->Revision = 1;
  Config->SpiBase = kSpiBase;
  Config->PmcBase = kPmcBase;
  Config->PadConfigBase = kPadConfigBase;
  Config->LegacyBase = kLegacyBase;
  Config->BlockFed05000 = kBlockFed05000;
  Config->BlockFed1C000 = kBlockFed1C000;
  Config->BlockFef00000 = kBlockFef00000;
  Config->AcpiIoBase = kAcpiIoBase;
  Config->SecondIoBase = kSecondIoBase;
  Config->Timer = Timer;
  Config->EnabledFlag = Enabled;
  Config->SetupOption31 = SetupByte(Setup, kSetupChipsetConfigByte31);
  Timer->HpetEnable = SetupByte(Setup, kSetupHpetEnable);
  Timer->HpetBase = kHpetBase;
  *Enabled = 1;

  if ((MmioRead32(kSpiStatus) & kSpiStatusBit14) != 0) {
    MmioWrite32(kSpiRegisterB0, 0);
    MmioRead32(kSpiRegisterB4);
  }

  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = &gChipsetConfigPpiGuid;
  Descriptor->Ppi = Config;
  (*PeiServices)->InstallPpi(PeiServices, Descriptor);
}

void ProgramPmAndLegacyRegisters(const EFI_PEI_SERVICES** PeiServices, const SETUP_CONFIG* Setup) {
  if (BootMode(PeiServices) != BOOT_ON_S3_RESUME) {
    RecordAndClearWakeStatus();
  }
  MmioOr32(kPmConfiguration, 0x00010000);
  MmioOr32(kPmConfiguration, 0x00004000);
  IoWrite16(PM1_EN, 0);
  IoWrite32(GPE0_EN, 0);
  IoOr16(kIoRegister468, 0x0800);
  MmioOr8(kLegacyControl80, 0x10);
  IoRead32(kIoRegister464);

  for (const CMOS_FROM_SETUP& Byte : kCmosFromSetup) {
    WriteExtendedCmos(Byte.Index, SetupByte(Setup, Byte.SetupOffset));
  }
  uint8_t HighBit = SetupByte(Setup, kSetupCmosIndex13NoHighBit) == 0 ? 0x80 : 0;
  WriteExtendedCmos(kCmosIndex13, static_cast<uint8_t>(SetupByte(Setup, kSetupCmosIndex13Base) + HighBit));

  // After an RTC power loss the update cycle is stopped and let run again through
  // register B (bit 7), and register A is cleared.
  if ((MmioRead8(kPmConfiguration) & 0x04) != 0) {
    IoWrite8(kRtcIndex, kRtcRegisterB);
    uint8_t RegisterB = IoRead8(kRtcData) | kRtcSet;
    IoWrite8(kRtcData, RegisterB);
    IoWrite8(kRtcIndex, kRtcRegisterB);
    IoWrite8(kRtcData, RegisterB & static_cast<uint8_t>(~kRtcSet));
    IoWrite8(kRtcIndex, kRtcRegisterA);
    IoWrite8(kRtcData, 0x00);
  }

  IoOr8(kNmiStatusControl, 0x0C);
  PciOr16(kChipsetCommand, kChipsetCommandEnables);
  MmioAndThenOr8(kPmConfiguration, 0xCF, 0x08);
}

// Extended CMOS 0x2E records whether the power button or an upper general-purpose
// event started this boot; then the status registers are cleared (write one to clear).
void RecordAndClearWakeStatus() {
  uint16_t Pm1Status = IoRead16(PM1_STS);
  uint32_t Gpe0Status = IoRead32(GPE0_STS);
  uint32_t WakeStatus = IoRead32(kWakeStatus);
  WriteExtendedCmos(kCmosWakeCause, 0);
  if ((Pm1Status & PWRBTN_STS) != 0 || (Gpe0Status & kGpe0UpperHalf) != 0) {
    WriteExtendedCmos(kCmosWakeCause, 1);
  }
  IoWrite16(PM1_STS, kPm1StatusCleared);
  IoWrite32(GPE0_STS, Gpe0Status | kGpe0Cleared);
  IoWrite32(kWakeStatus, WakeStatus | kWakeStatusCleared);
}
