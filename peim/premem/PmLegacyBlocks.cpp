// Power-management, timer, RTC and legacy I/O functions brought into their boot
// state, and CHIPSET_CONFIG_PPI published.

#include "Chipset.h"
#include "PeiSupport.h"
#include "PowerControl.h"
#include "hw/RegisterAccess.h"
#include "pi/Guids.h"
#include "regs/Acpi.h"
#include "regs/Fed1c.h"
#include "regs/Hpet.h"
#include "regs/Io500.h"
#include "regs/Legacy.h"
#include "regs/Lpc.h"
#include "regs/Pad.h"
#include "regs/Pmc.h"
#include "regs/PublishedBlocks.h"
#include "regs/Rtc.h"
#include "regs/Spi.h"

namespace {

// Extended CMOS bytes that carry "Setup" choices to later phases.
struct CMOS_FROM_SETUP {
  uint8_t Index;
  uint16_t SetupOffset;
};
constexpr CMOS_FROM_SETUP kCmosFromSetup[] = {
    {XCMOS_10, kSetupCmosIndex10Value},
    {XCMOS_12, kSetupCmosIndex12Value},
    {XCMOS_15, kSetupCmosIndex15Value},
    {XCMOS_16, kSetupCmosIndex16Value},
};

EFI_BOOT_MODE BootMode(const EFI_PEI_SERVICES** PeiServices) {
  EFI_BOOT_MODE Mode = 0;
  (*PeiServices)->GetBootMode(PeiServices, &Mode);
  return Mode;
}

}  // namespace

void InitPmLegacyBlocks(const EFI_PEI_SERVICES** PeiServices, const SETUP_CONFIG* Setup) {
  EFI_BOOT_MODE Mode = BootMode(PeiServices);
  if (Mode != BOOT_IN_RECOVERY_MODE && Mode != BOOT_ON_FLASH_UPDATE) {
    MmioOr8(FED1C_BASE + FED1C_CONTROL_00, FED1C_CONTROL_00_BIT0.Mask);
  }
  MmioOr8(PMC_BASE + PMC_PM_CONTROL_08, PMC_PM_CONTROL_08_BIT4.Mask);
  if (Mode == BOOT_ON_S3_RESUME) {
    MmioOr8(HPET_BASE + HPET_CONFIGURATION, HPET_CONFIGURATION_ENABLE.Mask);
  }
  InstallChipsetConfigPpi(PeiServices, Setup);
  ProgramChipsetRegisters(Setup);
  ProgramPmAndLegacyRegisters(PeiServices, Setup);
}

// Four pool blocks: descriptor, structure, timer block, one-byte block. When any of
// them is missing the PPI is not installed. The bytes no field names are cleared.
void InstallChipsetConfigPpi(const EFI_PEI_SERVICES** PeiServices, const SETUP_CONFIG* Setup) {
  void* Blocks[4] = {};
  const uint32_t Sizes[4] = {sizeof(EFI_PEI_PPI_DESCRIPTOR), sizeof(CHIPSET_CONFIG_PPI), sizeof(CHIPSET_TIMER_BLOCK),
                             1};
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
  Config->SpiBase = SPI_BASE;
  Config->PmcBase = PMC_BASE;
  Config->PadConfigBase = PAD_BASE;
  Config->LegacyBase = LEGACY_BASE;
  Config->BlockFed05000 = FED05_BASE;
  Config->BlockFed1C000 = FED1C_BASE;
  Config->BlockFef00000 = FEF_BASE;
  Config->AcpiIoBase = ACPI_BASE;
  Config->SecondIoBase = IO500_BASE;
  Config->Timer = Timer;
  Config->EnabledFlag = Enabled;
  Config->SetupOption31 = SetupByte(Setup, kSetupChipsetConfigByte31);
  Timer->HpetEnable = SetupByte(Setup, kSetupHpetEnable);
  Timer->HpetBase = HPET_BASE;
  *Enabled = 1;

  // With bit 14 of the flash controller's status set, CONTROL_B0 is cleared and
  // STATUS_B4 read back.
  if ((MmioRead32(SPI_BASE + SPI_STATUS) & SPI_STATUS_BIT14.Mask) != 0) {
    MmioWrite32(SPI_BASE + SPI_CONTROL_B0, 0);
    MmioRead32(SPI_BASE + SPI_STATUS_B4);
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
  MmioOr32(PMC_BASE + PMC_PM_CONFIGURATION, PMC_PM_CONFIGURATION_BIT16.Mask);
  MmioOr32(PMC_BASE + PMC_PM_CONFIGURATION, PMC_PM_CONFIGURATION_BIT14.Mask);
  IoWrite16(ACPI_BASE + ACPI_PM1_EN, 0);
  IoWrite32(ACPI_BASE + ACPI_GPE0_EN, 0);
  IoOr16(ACPI_BASE + ACPI_CONTROL_68, ACPI_CONTROL_68_BIT11.Mask);
  MmioOr8(LEGACY_BASE + LEGACY_CONTROL_80, LEGACY_CONTROL_80_BIT4.Mask);
  IoRead32(ACPI_BASE + ACPI_STATUS_64);

  for (const CMOS_FROM_SETUP& Byte : kCmosFromSetup) {
    WriteExtendedCmos(Byte.Index, SetupByte(Setup, Byte.SetupOffset));
  }
  uint8_t HighBit = SetupByte(Setup, kSetupCmosIndex13NoHighBit) == 0 ? XCMOS_13_BIT7.Mask : 0;
  WriteExtendedCmos(XCMOS_13, static_cast<uint8_t>(SetupByte(Setup, kSetupCmosIndex13Base) + HighBit));

  // After an RTC power loss the update cycle is stopped and let run again through
  // register B (bit 7), and register A is cleared.
  if ((MmioRead8(PMC_BASE + PMC_PM_CONFIGURATION) & PMC_PM_CONFIGURATION_RTC_POWER_LOST.Mask) != 0) {
    IoWrite8(RTC_INDEX, RTC_REGISTER_B);
    uint8_t RegisterB = IoRead8(RTC_DATA) | RTC_REGISTER_B_SET.Mask;
    IoWrite8(RTC_DATA, RegisterB);
    IoWrite8(RTC_INDEX, RTC_REGISTER_B);
    IoWrite8(RTC_DATA, RegisterB & static_cast<uint8_t>(~RTC_REGISTER_B_SET.Mask));
    IoWrite8(RTC_INDEX, RTC_REGISTER_A);
    IoWrite8(RTC_DATA, 0x00);
  }

  IoOr8(NMI_STATUS_CONTROL, NMI_STATUS_CONTROL_SERR_NMI_DISABLE.Mask | NMI_STATUS_CONTROL_IOCHK_NMI_DISABLE.Mask);
  // The chipset function decodes I/O and memory, masters the bus and reports SERR#.
  PciOr16(LPC_BASE + LPC_CMD,
          LPC_CMD_IO_SPACE.Mask | LPC_CMD_MEMORY_SPACE.Mask | LPC_CMD_BUS_MASTER.Mask | LPC_CMD_SERR.Mask);
  MmioAndThenOr8(PMC_BASE + PMC_PM_CONFIGURATION, static_cast<uint8_t>(~PMC_PM_CONFIGURATION_BITS_5_4.Mask),
                 static_cast<uint8_t>(PMC_PM_CONFIGURATION_BIT3.Mask));
}

// Extended CMOS byte XCMOS_2E records whether the power button or an upper general-purpose
// event started this boot; then the status registers are cleared (write one to clear).
void RecordAndClearWakeStatus() {
  uint16_t Pm1Status = IoRead16(ACPI_BASE + ACPI_PM1_STS);
  uint32_t Gpe0Status = IoRead32(ACPI_BASE + ACPI_GPE0_STS);
  uint32_t WakeStatus = IoRead32(ACPI_BASE + ACPI_ALT_STS);
  WriteExtendedCmos(XCMOS_2E, 0);
  if ((Pm1Status & ACPI_PM1_STS_PWRBTN.Mask) != 0 || (Gpe0Status & ACPI_GPE0_STS_UPPER.Mask) != 0) {
    WriteExtendedCmos(XCMOS_2E, 1);
  }
  IoWrite16(ACPI_BASE + ACPI_PM1_STS, ACPI_PM1_STS_PWRBTN.Mask | ACPI_PM1_STS_BIT11.Mask);
  IoWrite32(ACPI_BASE + ACPI_GPE0_STS, Gpe0Status | ACPI_GPE0_STS_CLEARED);
  IoWrite32(ACPI_BASE + ACPI_ALT_STS, WakeStatus | ACPI_ALT_STS_CLEARED);
}
