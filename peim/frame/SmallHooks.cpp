// The two small hooks: EnableFlashWrite and GetSleepType.

#include "BoardHook.h"
#include "ModuleGlobal.h"
#include "hw/RegisterAccess.h"

MODULE_GLOBAL bool FlashWriteCachesOff = false;

namespace {

constexpr uint32_t kCr0CacheDisable = 1u << 30;  // CD
constexpr uint32_t kCr0NotWriteThrough = 1u << 29;  // NW

constexpr uint32_t IA32_MTRR_DEF_TYPE = 0x2FF;
constexpr uint64_t kMtrrDefTypeEnable = 1u << 11;  // E

// Flash controller register whose bit 0 lets writes reach the flash device.
constexpr uint32_t kSpiWriteControl = 0xFC;
constexpr uint8_t kSpiWriteEnable = 0x01;

// Power-management block word with the wake-related status bits that force a sleep
// state in PM1_CNT to be treated as S5.
constexpr uint32_t kPmConfiguration = 0xFED03020;
constexpr uint16_t kPmConfigurationWakeBits = 0x4200;

constexpr uint16_t PM1_STS = 0x400;
constexpr uint16_t PM1_CNT = 0x404;
constexpr uint16_t PM1_STS_WAK = 0x8000;     // WAK_STS, write one to clear
constexpr uint16_t PM1_STS_BIT11 = 0x0800;   // also forces S5 handling
constexpr uint16_t SLP_TYP_MASK = 0x1C00;    // bits 12..10
constexpr uint16_t SLP_TYP_S3 = 5u << 10;
constexpr uint16_t SLP_TYP_S4 = 6u << 10;
constexpr uint16_t SLP_TYP_S5 = 7u << 10;

}  // namespace

// Prepares the processor and the flash controller for flash writes. The first call
// switches the caches and the MTRRs off for good; every call sets the controller's
// write enable. Always EFI_SUCCESS.
EFI_STATUS EFIAPI EnableFlashWrite() {
  if (!FlashWriteCachesOff) {
    WriteCr0((ReadCr0() | kCr0CacheDisable) & ~kCr0NotWriteThrough);
    WriteBackInvalidateCaches();
    WriteMsr(IA32_MTRR_DEF_TYPE, ReadMsr(IA32_MTRR_DEF_TYPE) & ~kMtrrDefTypeEnable);
    FlashWriteCachesOff = true;
  }
  MmioOr8(SpiBase + kSpiWriteControl, kSpiWriteEnable);
  return EFI_SUCCESS;
}

// Reads the sleep type the system woke from. A wake status in the power-management
// block or bit 11 of PM1_STS turns a pending S3 into S5 and clears WAK_STS. Returns
// true and the masked SLP_TYP (S3 or S4) when the system resumes from one of them.
bool ReadWakeSleepType(uint16_t* SleepType) {
  uint16_t PmConfiguration = MmioRead16(kPmConfiguration);
  uint16_t Status = IoRead16(PM1_STS);
  uint16_t Control = IoRead16(PM1_CNT);

  if ((PmConfiguration & kPmConfigurationWakeBits) != 0 || (Status & PM1_STS_BIT11) != 0) {
    if ((Control & SLP_TYP_MASK) == SLP_TYP_S3) {
      Control |= SLP_TYP_S5;
      IoWrite16(PM1_CNT, Control);
    }
    IoWrite16(PM1_STS, PM1_STS_WAK);
  }

  uint16_t Type = Control & SLP_TYP_MASK;
  if (Type == SLP_TYP_S3 || Type == SLP_TYP_S4) {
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
    *SleepType = Type == SLP_TYP_S3 ? kSleepTypeS3 : kSleepTypeS4;
  }
  return EFI_SUCCESS;
}
