// The platform HOBs hook: the sleep state and the power button, the memory type
// information, the chipset's memory-mapped ranges, the flash and the processor.

#include "BoardHook.h"
#include "PeiSupport.h"
#include "PlatformInfo.h"
#include "SetupConfig.h"
#include "hw/RegisterAccess.h"
#include "pi/Guids.h"
#include "regs/Acpi.h"
#include "regs/Cpu.h"
#include "regs/Fed1c.h"
#include "regs/Legacy.h"
#include "regs/Lpc.h"
#include "regs/Pad.h"
#include "regs/Pmc.h"
#include "regs/PublishedBlocks.h"
#include "regs/Spi.h"

namespace {

struct EFI_MEMORY_TYPE_INFORMATION {
  uint32_t Type;
  uint32_t NumberOfPages;
};

constexpr uint32_t kMemoryTypeInformationMaximum = 120;

// Pages to set aside per memory type; type 14 with 0 pages ends each table.
constexpr EFI_MEMORY_TYPE_INFORMATION kMemoryTypesA[] = {
    {9, 0x40}, {10, 0x70}, {0, 0x28}, {6, 0x200}, {5, 0x60}, {3, 0x1000}, {4, 0x2500}, {1, 0x200}, {2, 0x100}, {14, 0},
};
constexpr EFI_MEMORY_TYPE_INFORMATION kMemoryTypesB[] = {
    {9, 0x40},   {10, 0x100}, {0, 0x281C}, {6, 0x300}, {5, 0x90},
    {3, 0x1000}, {4, 0x2500}, {1, 0x200},  {2, 0x100}, {14, 0},
};
static_assert(sizeof(kMemoryTypesA) == 80 && sizeof(kMemoryTypesB) == 80);

// Chipset ranges placed by the base-address registers of 0:31.0.
struct CHIPSET_RANGE {
  uint32_t Register;
  uint32_t Mask;
  uint32_t Length;
};
constexpr CHIPSET_RANGE kChipsetRanges[] = {
    {LPC_FED1C_BAR, LPC_FED1C_BAR_ADDRESS.Mask, FED1C_SIZE}, {LPC_PMC_BAR, LPC_PMC_BAR_ADDRESS.Mask, PMC_SIZE},
    {LPC_PAD_BAR, LPC_PAD_BAR_ADDRESS.Mask, PAD_SIZE},       {LPC_LEGACY_BAR, LPC_LEGACY_BAR_ADDRESS.Mask, LEGACY_SIZE},
    {LPC_SPI_BAR, LPC_SPI_BAR_ADDRESS.Mask, SPI_SIZE},       {LPC_FEF_BAR, LPC_FEF_BAR_ADDRESS.Mask, FEF_SIZE},
};

constexpr uint32_t kLocalApic = 0xFEE00000;
constexpr uint32_t kIoApic = 0xFEC00000;
constexpr uint32_t kInterruptControllerSize = 0x1000;
constexpr uint32_t kFlashBase = 0xFFD00000;
constexpr uint32_t kFlashSize = 0x300000;
// The memory-allocation HOBs of these ranges carry the value 1 as memory type.
constexpr uint32_t kRangeMemoryType = 1;

constexpr uint8_t kDefaultMemorySpaceBits = 32;
constexpr uint8_t kIoSpaceBits = 16;

void AddRange(uint64_t Base, uint64_t Length) {
  AddResourceDescriptorHob(EFI_RESOURCE_MEMORY_MAPPED_IO, Base, Length);
  AddMemoryAllocationHob(Base, Length, kRangeMemoryType);
}

void AddMemoryTypeInformation(const void* Data, uint32_t Size) {
  AddGuidDataHob(&gMemoryTypeInformationGuid, Data, Size);
}

// The memory type information from its variable, else a default table by "Setup":
// table B when bit 7 of the platform variant is set or the variable service is
// missing, table A otherwise. Returns the status of the variable read. A "Setup" that
// cannot be read, also for want of a buffer, counts as all zero.
EFI_STATUS BuildMemoryTypeInfoHob() {
  void* Ppi = nullptr;
  EFI_STATUS Status = LocateFirstPpi(&gEfiPeiReadOnlyVariable2PpiGuid, nullptr, &Ppi);
  if (EFI_ERROR(Status)) {
    AddMemoryTypeInformation(kMemoryTypesB, sizeof(kMemoryTypesB));
    return Status;
  }
  auto* Variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(Ppi);

  uint8_t PlatformVariant = 0;
  SETUP_CONFIG* Setup = AllocateSetupBuffer();
  if (Setup != nullptr) {
    ReadSetup(Variables, Setup);
    PlatformVariant = SetupByte(Setup, kSetupPlatformVariant);
  }

  uint8_t Data[kMemoryTypeInformationMaximum];
  UINTN Size = sizeof(Data);
  Status =
      Variables->GetVariable(Variables, u"MemoryTypeInformation", &gMemoryTypeInformationGuid, nullptr, &Size, Data);
  if (!EFI_ERROR(Status)) {
    AddMemoryTypeInformation(Data, Size);
  } else if ((PlatformVariant & kPlatformVariantAlternative) != 0) {
    AddMemoryTypeInformation(kMemoryTypesB, sizeof(kMemoryTypesB));
  } else {
    AddMemoryTypeInformation(kMemoryTypesA, sizeof(kMemoryTypesA));
  }
  return Status;
}

uint8_t MemorySpaceBits() {
  CPUID_REGISTERS Registers;
  Cpuid(CPUID_EXTENDED_MAXIMUM, &Registers);
  if (Registers.Eax < CPUID_ADDRESS_SIZES) {
    return kDefaultMemorySpaceBits;
  }
  Cpuid(CPUID_ADDRESS_SIZES, &Registers);
  return static_cast<uint8_t>(CPUID_ADDRESS_SIZES_EAX_PHYSICAL_BITS.Get(Registers.Eax));
}

}  // namespace

// The HOBs only the board can give the next phase; BootMode points to the boot mode,
// which is only read. EFI_UNSUPPORTED before anything is done without the platform
// record; otherwise EFI_SUCCESS. A power button pressed during the boot turns the
// system off here and the hook does not return.
EFI_STATUS EFIAPI BuildPlatformHobs(const EFI_BOOT_MODE* BootMode) {
  const PLATFORM_INFO* Record = FindPlatformRecord();
  if (Record == nullptr) {
    return EFI_UNSUPPORTED;
  }

  if (*BootMode == BOOT_ON_S3_RESUME || *BootMode == BOOT_ON_FLASH_UPDATE) {
    IoAnd16(ACPI_BASE + ACPI_PM1_CNT, static_cast<uint16_t>(~ACPI_PM1_CNT_SLP_TYP.Mask));
  } else if ((IoRead16(ACPI_BASE + ACPI_PM1_STS) & ACPI_PM1_STS_PWRBTN.Mask) != 0) {
    // The button's status is cleared, then S5 entered: the sleep type alone, then again
    // with SLP_EN.
    IoWrite16(ACPI_BASE + ACPI_PM1_STS, ACPI_PM1_STS_PWRBTN.Mask);
    IoWrite16(ACPI_BASE + ACPI_PM1_CNT, ACPI_PM1_CNT_SLP_TYP_S5);
    IoWrite16(ACPI_BASE + ACPI_PM1_CNT, ACPI_PM1_CNT_SLP_TYP_S5 | ACPI_PM1_CNT_SLP_EN.Mask);
    HaltForever();
  }

  BuildMemoryTypeInfoHob();
  if (*BootMode == BOOT_ON_S3_RESUME) {
    return EFI_SUCCESS;
  }

  for (const CHIPSET_RANGE& Range : kChipsetRanges) {
    AddRange(PciRead32(LPC_BASE + Range.Register) & Range.Mask, Range.Length);
  }
  AddRange(kLocalApic, kInterruptControllerSize);
  AddRange(kIoApic, kInterruptControllerSize);
  AddRange(Record->PciExpressBase, Record->PciExpressSize);

  AddResourceDescriptorHob(EFI_RESOURCE_FIRMWARE_DEVICE, kFlashBase, kFlashSize);
  AddFvHob(kFlashBase, kFlashSize);

  uint8_t MemoryBits = MemorySpaceBits();
  auto* Cpu = static_cast<EFI_HOB_CPU*>(CreateHobOfType(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU)));
  if (Cpu != nullptr) {
    Cpu->SizeOfMemorySpace = MemoryBits;
    Cpu->SizeOfIoSpace = kIoSpaceBits;
    ZeroBytes(Cpu->Reserved, sizeof(Cpu->Reserved));
  }
  return EFI_SUCCESS;
}
