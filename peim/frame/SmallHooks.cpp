// The two small hooks: EnableFlashWrite and GetSleepType.

#include "BoardHook.h"
#include "ModuleGlobal.h"
#include "hw/RegisterAccess.h"
#include "regs/Acpi.h"
#include "regs/Cpu.h"
#include "regs/Msr.h"
#include "regs/Pmc.h"
#include "regs/Spi.h"

MODULE_GLOBAL bool FlashWriteCachesOff = false;

// Prepares the processor and the flash controller for flash writes. The first call
// switches the caches and the MTRRs off for good; every call sets the controller's
// write enable. Always EFI_SUCCESS.
EFI_STATUS EFIAPI EnableFlashWrite() {
  if (!FlashWriteCachesOff) {
    WriteCr0((ReadCr0() | CR0_CD.Mask) & ~CR0_NW.Mask);
    WriteBackInvalidateCaches();
    WriteMsr(IA32_MTRR_DEF_TYPE, ReadMsr(IA32_MTRR_DEF_TYPE) & ~IA32_MTRR_DEF_TYPE_E.Mask);
    FlashWriteCachesOff = true;
  }
  MmioOr8(SpiBase + SPI_WRITE_CONTROL, SPI_WRITE_CONTROL_WRITE_ENABLE.Mask);
  return EFI_SUCCESS;
}

// Reads the sleep type the system woke from. A wake status in the power-management
// block or bit 11 of PM1_STS turns a pending S3 into S5 and clears WAK_STS. Returns
// true and the masked SLP_TYP (S3 or S4) when the system resumes from one of them.
bool ReadWakeSleepType(uint16_t* SleepType) {
  uint16_t PmConfiguration = MmioRead16(PMC_BASE + PMC_PM_CONFIGURATION);
  uint16_t Status = IoRead16(ACPI_BASE + ACPI_PM1_STS);
  uint16_t Control = IoRead16(ACPI_BASE + ACPI_PM1_CNT);

  // Either wake status bit of the power-management configuration word, or bit 11 of
  // PM1_STS, makes a pending S3 an S5.
  if ((PmConfiguration & (PMC_PM_CONFIGURATION_BIT14.Mask | PMC_PM_CONFIGURATION_BIT9.Mask)) != 0 ||
      (Status & ACPI_PM1_STS_BIT11.Mask) != 0) {
    if ((Control & ACPI_PM1_CNT_SLP_TYP.Mask) == ACPI_PM1_CNT_SLP_TYP_S3) {
      Control |= ACPI_PM1_CNT_SLP_TYP_S5;
      IoWrite16(ACPI_BASE + ACPI_PM1_CNT, Control);
    }
    IoWrite16(ACPI_BASE + ACPI_PM1_STS, ACPI_PM1_STS_WAKE.Mask);
  }

  uint16_t Type = Control & ACPI_PM1_CNT_SLP_TYP.Mask;
  if (Type == ACPI_PM1_CNT_SLP_TYP_S3 || Type == ACPI_PM1_CNT_SLP_TYP_S4) {
    *SleepType = Type;
    return true;
  }
  return false;
}

// Stores 3 (S3) or 4 (S4) in the caller's byte, SleepType, when the system resumes
// from that state, and leaves it alone otherwise. Always EFI_SUCCESS.
EFI_STATUS EFIAPI GetSleepType(uint8_t* SleepType) {
  uint16_t Type = 0;
  if (ReadWakeSleepType(&Type)) {
    *SleepType = Type == ACPI_PM1_CNT_SLP_TYP_S3 ? kSleepTypeS3 : kSleepTypeS4;
  }
  return EFI_SUCCESS;
}
