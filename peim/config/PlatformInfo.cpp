// The platform information record: where it is, its defaults and the memory ceiling.

#include "PlatformInfo.h"

#include "PeiSupport.h"
#include "hw/RegisterAccess.h"
#include "pi/Guids.h"
#include "regs/Host.h"
#include "regs/Lpc.h"

namespace {

constexpr uint32_t kPciExpressSize = 0x04000000;  // 64 buses
// PCI memory starts this far below the configuration window.
constexpr uint32_t kPciMemorySize = 0x38000000;
constexpr uint32_t kMemoryCeilingLimit = 0xE0000000;

constexpr char kOemId[8] = {'T', 'A', 'V', 'R', 'O', ' ', ' ', ' '};
constexpr char kOemTableId[8] = {'N', 'I', 'M', 'B', ' ', ' ', ' ', ' '};

// The MiB from the ceiling up to 4 GiB.
uint16_t MmioSizeInMb(uint32_t MemoryCeiling) { return static_cast<uint16_t>(0x1000 - (MemoryCeiling >> 20)); }

}  // namespace

// A HOB of the record's name that is too short for the record is not taken for it:
// completing it in place would write past its end, over whatever follows it in the
// HOB list. The search goes on behind it.
PLATFORM_INFO* FindPlatformRecord() {
  auto* Hob = static_cast<EFI_HOB_GUID_TYPE*>(FindFirstGuidHob(&gPlatformInfoHobGuid));
  while (Hob != nullptr && Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(PLATFORM_INFO)) {
    Hob = static_cast<EFI_HOB_GUID_TYPE*>(FindNextGuidHob(&gPlatformInfoHobGuid, NextHob(Hob)));
  }
  return Hob != nullptr ? static_cast<PLATFORM_INFO*>(GuidHobData(Hob)) : nullptr;
}

// Writes the fields that have defaults; every other byte of the record stays.
void SetPlatformInfoDefaults(PLATFORM_INFO* Record) {
  Record->HostBridgeDeviceId = PciRead16(HOST_BASE + HOST_DID);
  Record->HostBridgeRevisionId = PciRead8(HOST_BASE + HOST_RID);
  Record->ChipsetDeviceId = PciRead16(LPC_BASE + LPC_DID);
  Record->ChipsetRevisionId = PciRead8(LPC_BASE + LPC_RID);

  Record->PciExpressBase = kPciExpressBase;
  Record->PciMemoryLimit = kPciExpressBase - 1;
  Record->PciMemoryBase = kPciExpressBase - kPciMemorySize;
  Record->PciExpressSize = kPciExpressSize;

  Record->Default1D = 0;
  Record->Default21 = 0x0F;
  Record->Default25 = 0xFFFFFFFF;
  Record->Default29 = 0x0F;
  Record->Default3A = 0x2401;
  Record->Default64 = 0;
  Record->Default68 = 0x0F;
  Record->Default6C = 0;
  Record->Default70 = 0x10;
  Record->Default7A = 1;
  Record->Default8D = 1;
  Record->SubsystemId = 0x12348086;
  CopyBytes(Record->OemId, kOemId, sizeof(kOemId));
  CopyBytes(Record->OemTableId, kOemTableId, sizeof(kOemTableId));

  uint32_t Ceiling = Record->PciMemoryBase < kMemoryCeilingLimit ? Record->PciMemoryBase
                                                                 : static_cast<uint32_t>(Record->PciExpressBase);
  Record->MemoryCeiling = Ceiling;
  Record->MemoryCeilingCopy = Ceiling;
  Record->MmioSizeInMb = MmioSizeInMb(Ceiling);
}

// "MemCeil." moves the start of PCI memory, and with it the memory ceiling. A
// variable that is missing, larger than 4 bytes or shorter than 4 bytes leaves the
// defaults. Always EFI_SUCCESS.
EFI_STATUS ApplyMemoryCeiling(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables, PLATFORM_INFO* Record) {
  uint32_t Ceiling = 0;
  UINTN Size = sizeof(Ceiling);
  EFI_STATUS Status = Variables->GetVariable(Variables, u"MemCeil.", &gEfiGlobalVariableGuid, nullptr, &Size, &Ceiling);
  if (EFI_ERROR(Status) || Size != sizeof(Ceiling)) {
    return EFI_SUCCESS;
  }
  Record->PciMemoryBase = Ceiling;
  Record->MemoryCeiling = Ceiling;
  Record->MemoryCeilingCopy = Ceiling;
  Record->MmioSizeInMb = MmioSizeInMb(Ceiling);
  return EFI_SUCCESS;
}
