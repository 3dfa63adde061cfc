// Platform reset, power-off to S5 and the extended CMOS bank.

#include "PowerControl.h"

#include "PeiSupport.h"
#include "hw/RegisterAccess.h"
#include "regs/Acpi.h"
#include "regs/Reset.h"
#include "regs/Rtc.h"

const EFI_PEI_RESET_PPI gPlatformResetPpi = {PlatformResetSystem};

// The ResetSystem operation of EFI_PEI_RESET_PPI: selects a system reset, then starts
// it. Does not return.
EFI_STATUS EFIAPI PlatformResetSystem(const EFI_PEI_SERVICES**) {
  IoWrite8(RESET_CONTROL, RESET_CONTROL_SYSTEM_RESET.Mask);
  IoWrite8(RESET_CONTROL, RESET_CONTROL_SYSTEM_RESET.Mask | RESET_CONTROL_RESET_CPU.Mask);
  HaltForever();
}

// Every wake source is disabled and its status cleared before the sleep type S5 is
// entered, so that nothing wakes the platform straight back up.
void PowerOffToS5() {
  IoWrite32(ACPI_BASE + ACPI_GPE0_EN, 0);
  IoWrite32(ACPI_BASE + ACPI_GPE0_STS, ACPI_GPE0_STS_ALL);
  IoWrite16(ACPI_BASE + ACPI_PM1_EN, 0);
  IoWrite16(ACPI_BASE + ACPI_PM1_STS, ACPI_PM1_STS_ALL);
  IoWrite32(ACPI_BASE + ACPI_ALT_EN, 0);
  IoWrite32(ACPI_BASE + ACPI_ALT_STS, ACPI_ALT_STS_ALL);
  IoWrite32(ACPI_BASE + ACPI_ALT_EN, IoRead16(ACPI_BASE + ACPI_ALT_EN) & static_cast<uint16_t>(~ACPI_ALT_EN_BIT4.Mask));
  IoWrite32(ACPI_BASE + ACPI_PM1_CNT, ACPI_PM1_CNT_SLP_TYP_S5);
  IoWrite32(ACPI_BASE + ACPI_PM1_CNT, ACPI_PM1_CNT_SLP_TYP_S5 | ACPI_PM1_CNT_SLP_EN.Mask);
}

// The index/data pair must not be split by an interrupt handler using the same ports;
// the interrupt flag is as it was afterwards.
void WriteExtendedCmos(uint8_t Index, uint8_t Value) {
  bool InterruptsWereEnabled = SaveAndDisableInterrupts();
  IoWrite8(XCMOS_INDEX, Index);
  IoWrite8(XCMOS_DATA, Value);
  RestoreInterrupts(InterruptsWereEnabled);
}
