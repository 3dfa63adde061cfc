// The post-memory hook: sideband buffer, MTRRs, the end of cache-as-RAM, the image
// copy and its digest check, and the firmware volumes for the next phase.

#include "BoardHook.h"
#include "EngineUma.h"
#include "PeiSupport.h"
#include "PowerControl.h"
#include "Sideband.h"
#include "hw/RegisterAccess.h"
#include "pi/Guids.h"
#include "postmem/PostMemory.h"
#include "regs/Dev2.h"
#include "regs/Engine.h"
#include "regs/Msr.h"
#include "regs/Reset.h"
#include "regs/Rtc.h"

namespace {

constexpr uint64_t k4GiB = 0x100000000ull;
constexpr uint64_t kPhysicalAddressLimit = 1ull << 36;

// The flash ranges cached write-protected: 4 MiB ending 1 MiB above 4 GiB, which the
// processor's 36-bit compare turns into 0xFFC00000..0xFFFFFFFF.
constexpr uint64_t kFlashCacheTop = 0x100100000ull;
constexpr uint64_t kFlashCacheSize = 0x400000;

constexpr uint64_t kFixedLowMemory = 0x0606060606060606ull;   // WB, 0x00000..0x9FFFF
constexpr uint64_t kFixedLegacyArea = 0x0505050505050505ull;  // WP, 0xA0000..0xFFFFF

constexpr uint64_t kCacheGranuleWithHighMemory = 0x10000000;  // 256 MiB
constexpr uint64_t kCacheGranule = 0x4000000;                 // 64 MiB

constexpr uint32_t kImagePages = kImageSize / 0x1000;
constexpr uint32_t kMainVolumeSize = 0x1DF000;
constexpr uint32_t kVolumeA = 0xFFFC0000;
constexpr uint32_t kVolumeASize = 0x1F000;
constexpr uint32_t kVolumeAOffsetInMemory = 0x83F000;
constexpr uint32_t kVolumeB = 0xFFF70000;
constexpr uint32_t kVolumeBSize = 0x50000;
constexpr uint32_t kVolumeBOffsetInMemory = 0x8DC000;

const EFI_PEI_PPI_DESCRIPTOR kFvInMemoryDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gFvInMemoryPpiGuid, nullptr};

// The largest power of two not above Value (Value > 0).
uint64_t PowerOfTwoBelow(uint64_t Value) {
  uint64_t Power = 1;
  while (Power <= (Value >> 1)) {
    Power <<= 1;
  }
  return Power;
}

struct PLAN_BUILDER {
  MTRR_CONFIG* Plan;
  uint32_t Count;

  void Append(uint64_t Base, uint64_t Size, uint8_t Type) {
    if (Count == kPlannedVariableMtrrs) {
      return;
    }
    Plan->Variables[Count].Base = Base | Type;
    Plan->Variables[Count].Mask = (~(Size - 1) & IA32_MTRR_PHYSMASK_MASK.Mask) | IA32_MTRR_PHYSMASK_VALID.Mask;
    Count++;
  }
};

uint64_t CacheableTop(uint64_t TopOfLowMemory, uint64_t HighMemorySize) {
  uint64_t Granule = HighMemorySize != 0 ? kCacheGranuleWithHighMemory : kCacheGranule;
  uint64_t Remainder = TopOfLowMemory & (Granule - 1);
  return Remainder == 0 ? TopOfLowMemory : TopOfLowMemory - Remainder + Granule;
}

// Clearing bit 1, then bit 0, of the cache-as-RAM control ends cache-as-RAM.
void EndCacheAsRam() {
  WriteMsr(CACHE_AS_RAM_CONTROL, ReadMsr(CACHE_AS_RAM_CONTROL) & ~CACHE_AS_RAM_CONTROL_BIT1.Mask);
  WriteMsr(CACHE_AS_RAM_CONTROL, ReadMsr(CACHE_AS_RAM_CONTROL) & ~CACHE_AS_RAM_CONTROL_BIT0.Mask);
  InvalidateCaches();
}

// Where the engine moved volumes A and B: the 4 KiB page its boot status gives.
uint32_t EngineVolumeBase(uint32_t EngineStatus) { return ENGINE_BOOT_STATUS_VOLUME_BASE.Get(EngineStatus) * 0x1000; }

}  // namespace

void BuildMtrrPlan(MTRR_CONFIG* Plan, uint64_t TopOfLowMemory, uint64_t Top, uint64_t HighMemorySize) {
  ZeroBytes(Plan, sizeof(*Plan));
  Plan->Fixed[0] = kFixedLowMemory;
  Plan->Fixed[1] = kFixedLowMemory;
  for (uint32_t Row = 2; Row < kFixedMtrrCount; Row++) {
    Plan->Fixed[Row] = kFixedLegacyArea;
  }

  PLAN_BUILDER Builder = {Plan, 0};
  // Flash, from the top down.
  uint64_t FlashTop = kFlashCacheTop;
  for (uint64_t Remaining = kFlashCacheSize; Remaining > 0;) {
    uint64_t Size = PowerOfTwoBelow(Remaining);
    FlashTop -= Size;
    Builder.Append(FlashTop, Size, kMemoryTypeWriteProtected);
    Remaining -= Size;
  }
  // Low memory, from the bottom up: each block aligned to its size.
  for (uint64_t Base = 0; Base < Top;) {
    uint64_t Size = PowerOfTwoBelow(Top - Base);
    Builder.Append(Base, Size, kMemoryTypeWriteBack);
    Base += Size;
  }
  // The hole above TOLM, from the top down; uncacheable wins where ranges overlap.
  for (uint64_t HoleTop = Top; HoleTop != TopOfLowMemory;) {
    uint64_t Size = PowerOfTwoBelow(HoleTop - TopOfLowMemory);
    HoleTop -= Size;
    Builder.Append(HoleTop, Size, kMemoryTypeUncacheable);
  }
  // Memory above 4 GiB, from the bottom up; no block larger than its base, and none
  // past the 36-bit physical address space: there the base of a larger size (corrupt
  // resource descriptors can sum to one) would double on until it wrapped to 0 and the
  // loop never ended.
  uint64_t Base = k4GiB;
  for (uint64_t Remaining = HighMemorySize; Remaining > 0 && Base < kPhysicalAddressLimit;) {
    uint64_t Size = PowerOfTwoBelow(Remaining);
    if (Size > Base) {
      Size = Base;
    }
    Builder.Append(Base, Size, kMemoryTypeWriteBack);
    Base += Size;
    Remaining -= Size;
  }
  // MTRRs and fixed ranges enabled; whatever no range covers is uncacheable.
  Plan->DefType = IA32_MTRR_DEF_TYPE_E.Mask | IA32_MTRR_DEF_TYPE_FE.Mask | kMemoryTypeUncacheable;
}

// The sum of the system-memory resource descriptors at or above 4 GiB. Returns the
// status of GetHobList; without a HOB list the sum is 0.
EFI_STATUS SumMemoryAbove4G(const EFI_PEI_SERVICES** PeiServices, uint64_t* HighMemorySize) {
  *HighMemorySize = 0;
  void* HobList = nullptr;
  EFI_STATUS Status = (*PeiServices)->GetHobList(PeiServices, &HobList);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto* Hob = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(FindNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, HobList));
  while (Hob != nullptr) {
    if (Hob->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY && Hob->PhysicalStart >= k4GiB) {
      *HighMemorySize += Hob->ResourceLength;
    }
    Hob = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(FindNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, NextHob(Hob)));
  }
  return Status;
}

// Called once permanent memory is installed, with a pointer to the boot mode, which it
// only reads. Always EFI_SUCCESS when it returns; a digest mismatch resets the platform
// and the hook does not return.
EFI_STATUS EFIAPI PostMemoryInit(const EFI_BOOT_MODE* BootMode) {
  const EFI_PEI_SERVICES** PeiServices = FindPeiServices();
  // The image's physical address is kept apart from the pointer that reaches it: a
  // pointer into flash need not be the flash address.
  uint32_t ImageAddress = kImageBase;
  const void* Image = PhysicalAddressToPointer(kImageBase);

  SetupSidebandBuffer(PeiServices);

  uint64_t HighMemorySize = 0;
  SumMemoryAbove4G(PeiServices, &HighMemorySize);
  uint64_t TopOfLowMemory = PciRead32(DEV2_BASE + DEV2_TOLM) & DEV2_TOLM_ADDRESS.Mask;
  MTRR_CONFIG Plan;
  BuildMtrrPlan(&Plan, TopOfLowMemory, CacheableTop(TopOfLowMemory, HighMemorySize), HighMemorySize);

  void* HandoffPpi = nullptr;
  bool HandoffPresent = !EFI_ERROR(LocateFirstPpi(&gHandoffInfoPpiGuid, nullptr, &HandoffPpi));
  if (!HandoffPresent) {
    EndCacheAsRam();
  }

  if (MtrrsAvailable()) {
    MTRR_UPDATE_CONTEXT Context;
    BeginMtrrUpdate(&Context);
    WriteFixedMtrrs(Plan.Fixed);
    WriteVariableMtrrs(Plan.Variables);
    WriteMsr(IA32_MTRR_DEF_TYPE, Plan.DefType);
    EndMtrrUpdate(&Context);
  }

  // Without pages for the copy the image is checked and announced where it is.
  bool CopiedBoot = *BootMode != BOOT_ON_S3_RESUME && *BootMode != BOOT_IN_RECOVERY_MODE;
  if (CopiedBoot) {
    void* Copy = AllocateBootPages(kImagePages);
    if (Copy != nullptr) {
      CopyBytes(Copy, Image, kImageSize);
      Image = Copy;
      ImageAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Copy));
    }
  }

  uint32_t EngineStatus = LegacyPciRead32(ENGINE_BASE + ENGINE_BOOT_STATUS);
  bool VolumesInMemory = (EngineStatus & ENGINE_BOOT_STATUS_VOLUMES_IN_MEMORY.Mask) != 0;

  if (!HandoffPresent) {
    if (*BootMode == BOOT_IN_RECOVERY_MODE) {
      WriteExtendedCmos(XCMOS_17, 1);
    } else if (*BootMode != BOOT_ON_S3_RESUME && !ImageDigestMatches(Image, kImageSize)) {
      SignalDigestFailure();
      WriteExtendedCmos(XCMOS_17, 0);
      IoWrite8(RESET_CONTROL,
               RESET_CONTROL_FULL_RESET.Mask | RESET_CONTROL_SYSTEM_RESET.Mask | RESET_CONTROL_RESET_CPU.Mask);
      // The image failed its check: nothing of it may run while the reset takes hold.
      HaltForever();
    }
  }

  if (VolumesInMemory) {
    InstallPpiDescriptor(&kFvInMemoryDescriptor);
  }

  if (CopiedBoot) {
    AddFvHob(ImageAddress, kMainVolumeSize);
  }
  uint32_t Displacement = HandoffPresent ? static_cast<const HANDOFF_INFO_PPI*>(HandoffPpi)->VolumeDisplacement : 0;
  uint32_t VolumeA = HandoffPresent                       ? kVolumeA - Displacement
                     : VolumesInMemory                    ? EngineVolumeBase(EngineStatus) - kVolumeAOffsetInMemory
                     : *BootMode == BOOT_IN_RECOVERY_MODE ? kVolumeA
                                                          : 0;
  if (VolumeA != 0) {
    AddFvHob(VolumeA, kVolumeASize);
  }
  uint32_t VolumeB = HandoffPresent    ? kVolumeB - Displacement
                     : VolumesInMemory ? EngineVolumeBase(EngineStatus) - kVolumeBOffsetInMemory
                                       : kVolumeB;
  if (VolumeB != 0) {
    AddFvHob(VolumeB, kVolumeBSize);
  }
  return EFI_SUCCESS;
}
