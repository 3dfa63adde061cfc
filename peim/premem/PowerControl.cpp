// Platform reset, power-off to S5 and the extended CMOS bank.

#include "PowerControl.h"

#include "PeiSupport.h"
#include "hw/RegisterAccess.h"

namespace {

// Reset control: bit 1 selects a system reset, bit 2 starts it.
constexpr uint16_t kResetControl = 0xCF9;
constexpr uint8_t kSystemReset = 0x02;
constexpr uint8_t kStartReset = 0x04;

constexpr uint16_t PM1_STS = 0x400;
constexpr uint16_t PM1_EN = 0x402;
constexpr uint16_t PM1_CNT = 0x404;
constexpr uint16_t GPE0_STS = 0x420;
constexpr uint16_t GPE0_EN = 0x428;
constexpr uint16_t kWakeEnable = 0x430;  // paired with the status register below
constexpr uint16_t kWakeStatus = 0x434;
constexpr uint16_t kWakeEnableBit4 = 0x0010;
constexpr uint32_t SLP_TYP_S5 = 7u << 10;
constexpr uint32_t SLP_EN = 1u << 13;

constexpr uint16_t kExtendedCmosIndex = 0x72;
constexpr uint16_t kExtendedCmosData = 0x73;

}  // namespace

const EFI_PEI_RESET_PPI gPlatformResetPpi = {PlatformResetSystem};

// The ResetSystem operation of EFI_PEI_RESET_PPI: selects a system reset, then starts
// it. Does not return.
EFI_STATUS EFIAPI PlatformResetSystem(const EFI_PEI_SERVICES**) {
  IoWrite8(kResetControl, kSystemReset);
  IoWrite8(kResetControl, kSystemReset | kStartReset);
  HaltForever();
}

// Every wake source is disabled and its status cleared before the sleep type S5 is
// entered, so that nothing wakes the platform straight back up.
void PowerOffToS5() {
  IoWrite32(GPE0_EN, 0);
  IoWrite32(GPE0_STS, 0xFFFFFFFF);
  IoWrite16(PM1_EN, 0);
  IoWrite16(PM1_STS, 0xFFFF);
  IoWrite32(kWakeEnable, 0);
  IoWrite32(kWakeStatus, 0xFFFFFFFF);
  IoWrite32(kWakeEnable, IoRead16(kWakeEnable) & static_cast<uint16_t>(~kWakeEnableBit4));
  IoWrite32(PM1_CNT, SLP_TYP_S5);
  IoWrite32(PM1_CNT, SLP_TYP_S5 | SLP_EN);
}

// The index/data pair must not be split by an interrupt handler using the same ports;
// the interrupt flag is as it was afterwards.
void WriteExtendedCmos(uint8_t Index, uint8_t Value) {
  bool InterruptsWereEnabled = SaveAndDisableInterrupts();
  IoWrite8(kExtendedCmosIndex, Index);
  IoWrite8(kExtendedCmosData, Value);
  RestoreInterrupts(InterruptsWereEnabled);
}
