// The notification callbacks.

#include "premem/Callbacks.h"

#include "ModuleGlobal.h"
#include "PeiSupport.h"
#include "PlatformInfo.h"
#include "SetupConfig.h"
#include "SocStepping.h"
#include "hw/RegisterAccess.h"
#include "pi/Guids.h"
#include "regs/Dev16.h"
#include "regs/Dev23.h"

alignas(8) MODULE_GLOBAL uint8_t RelocatedGdt[kRelocatedGdtSize] = {};

namespace {

constexpr uint32_t kNotify = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// The SMBus device at 0x69: identification register, and a 32-byte block of which
// the first six bytes are its control bytes.
constexpr UINTN kSmbusDevice = 0x69;
constexpr UINTN kSmbusIdentification = 0x87;
constexpr uint8_t kSmbusIdentificationMask = 0x0F;
constexpr uint8_t kSmbusIdentificationValue = 5;
constexpr UINTN kSmbusBlock = 0x00;
constexpr uint32_t kSmbusBlockSize = 32;
constexpr uint32_t kSmbusBlockClearedByte = 30;

constexpr uint32_t kSmbusControlBytes = 6;
constexpr uint32_t kSmbusConfigurableByte = 4;
constexpr uint8_t kSmbusConfigurableBits = 0x03;
// One table per SmbusTableSelect value 1, 3 and any other; they hold the same bytes.
constexpr uint8_t kSmbusTableA[kSmbusControlBytes] = {0xB1, 0x82, 0xFF, 0xBF, 0xFF, 0x80};
constexpr uint8_t kSmbusTableB[kSmbusControlBytes] = {0xB1, 0x82, 0xFF, 0xBF, 0xFF, 0x80};
constexpr uint8_t kSmbusTableC[kSmbusControlBytes] = {0xB1, 0x82, 0xFF, 0xBF, 0xFF, 0x80};

// The device switched off at the end of PEI, PCI 0:23.0 or 0:16.0, is reached through
// the register names of 0:23.0: the two place BAR0 and the command bits alike.
static_assert(DEV23_BAR0 == DEV16_BAR0 && DEV23_CMD == DEV16_CMD);
static_assert(DEV23_CMD_MEMORY_SPACE.Mask == DEV16_CMD_MEMORY_SPACE.Mask &&
              DEV23_CMD_BUS_MASTER.Mask == DEV16_CMD_BUS_MASTER.Mask);

constexpr uint32_t kFlashGdtStart = 0xFE000000;
constexpr uint64_t kRetiredVolumes[] = {0xFFF70000, 0xFFFC0000, 0xFFFE1000};

constexpr uint32_t kInstanceGuidPcdToken = 5;
constexpr EFI_GUID kInstanceGuid = {0x151D3671, 0xBDEE, 0x4821, {0xB0, 0xB0, 0x93, 0xD4, 0x37, 0xC3, 0x7C, 0x89}};

}  // namespace

const EFI_PEI_NOTIFY_DESCRIPTOR gSmbusReadyNotify = {kNotify, &gEfiPeiSmbusPpiGuid, OnSmbusReady};
const EFI_PEI_NOTIFY_DESCRIPTOR gEndOfPeiNotify = {kNotify, &gEfiPeiEndOfPeiPhasePpiGuid, OnEndOfPei};
const EFI_PEI_NOTIFY_DESCRIPTOR gInstanceGuidNotify = {kNotify, &gInstanceGuidNotifyPpiGuid, StoreInstanceGuidCallback};

// Once the SMBus service exists: writes the control bytes of the device at 0x69 when
// it identifies itself, with bits 1..0 of byte 4 by "Setup". EFI_NOT_FOUND without the
// platform record, EFI_OUT_OF_RESOURCES without the "Setup" buffer, else EFI_SUCCESS.
EFI_STATUS EFIAPI OnSmbusReady(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  const PLATFORM_INFO* Record = FindPlatformRecord();
  if (Record == nullptr) {
    return EFI_NOT_FOUND;
  }

  void* Ppi = nullptr;
  (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiSmbusPpiGuid, 0, nullptr, &Ppi);
  auto* Smbus = static_cast<EFI_PEI_SMBUS_PPI*>(Ppi);
  if (Smbus == nullptr) {
    return EFI_SUCCESS;
  }

  uint8_t Identification = 0;
  UINTN Length = 1;
  if (EFI_ERROR(Smbus->Execute(PeiServices, Smbus, kSmbusDevice, kSmbusIdentification, EfiSmbusReadByte, 0, &Length,
                               &Identification)) ||
      (Identification & kSmbusIdentificationMask) != kSmbusIdentificationValue) {
    return EFI_SUCCESS;
  }

  SETUP_CONFIG* Setup = AllocateSetupBuffer();
  if (Setup == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ReadSetup(LocateVariableService(PeiServices), Setup);
  uint8_t Flag = SetupByte(Setup, kSetupSmbusDeviceBits);

  uint32_t Select = Record->SmbusTableSelect;
  const uint8_t* Table = Select == 1 ? kSmbusTableA : Select == 3 ? kSmbusTableB : kSmbusTableC;
  uint8_t Bytes[kSmbusControlBytes];
  CopyBytes(Bytes, Table, sizeof(Bytes));
  if (Flag != 0) {
    Bytes[kSmbusConfigurableByte] |= kSmbusConfigurableBits;
  } else {
    Bytes[kSmbusConfigurableByte] &= static_cast<uint8_t>(~kSmbusConfigurableBits);
  }
  UpdateSmbusDeviceBlock(PeiServices, Smbus, kSmbusControlBytes, Bytes);
  return EFI_SUCCESS;
}

// Reads the device's block, puts the given bytes at its start and byte 30 to 0, and
// writes it back; then reads it once more. The transfers' statuses are not examined.
// The count the read returns is kept within the buffer for the write, and a failed
// read leaves zeros, never stack contents, in what is written.
EFI_STATUS UpdateSmbusDeviceBlock(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_SMBUS_PPI* Smbus, uint32_t Count,
                                  const uint8_t* Bytes) {
  uint8_t Block[kSmbusBlockSize] = {};
  UINTN Length = kSmbusBlockSize;
  Smbus->Execute(PeiServices, Smbus, kSmbusDevice, kSmbusBlock, EfiSmbusReadBlock, 0, &Length, Block);
  CopyBytes(Block, Bytes, Count < kSmbusBlockSize ? Count : kSmbusBlockSize);
  Block[kSmbusBlockClearedByte] = 0;
  if (Length > kSmbusBlockSize) {
    Length = kSmbusBlockSize;
  }
  Smbus->Execute(PeiServices, Smbus, kSmbusDevice, kSmbusBlock, EfiSmbusWriteBlock, 0, &Length, Block);
  Length = kSmbusBlockSize;
  Smbus->Execute(PeiServices, Smbus, kSmbusDevice, kSmbusBlock, EfiSmbusReadBlock, 0, &Length, Block);
  return EFI_SUCCESS;
}

// At the end of PEI: a GDT still in flash moves into module memory (when it fits the
// 64-byte buffer; a larger one stays where it is), one PCI device is switched off,
// and, unless this is an S3 resume or a recovery boot, three flash volumes are hidden
// from the next phase. Returns the status of GetBootMode, or EFI_UNSUPPORTED without
// the platform record.
EFI_STATUS EFIAPI OnEndOfPei(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  IA32_DESCRIPTOR Gdtr;
  ReadGdtr(&Gdtr);
  uint32_t GdtSize = uint32_t{Gdtr.Limit} + 1;
  if (Gdtr.Base >= kFlashGdtStart && GdtSize <= kRelocatedGdtSize) {
    (*PeiServices)->CopyMem(RelocatedGdt, PhysicalAddressToPointer(Gdtr.Base), GdtSize);
    IA32_DESCRIPTOR Relocated = {Gdtr.Limit, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(RelocatedGdt))};
    WriteGdtr(&Relocated);
  }

  EFI_BOOT_MODE BootMode = 0;
  EFI_STATUS Status = (*PeiServices)->GetBootMode(PeiServices, &BootMode);

  if (FindPlatformRecord() == nullptr) {
    return EFI_UNSUPPORTED;
  }

  // Device 23 from SoC stepping 2 on, device 16 before, when its BAR0 is assigned:
  // memory space and bus mastering off, BAR0 cleared.
  uint32_t Device = GetSocStepping() > 1 ? DEV23_BASE : DEV16_BASE;
  if (PciRead32(Device + DEV23_BAR0) != 0) {
    PciAnd8(Device + DEV23_CMD, static_cast<uint8_t>(~(DEV23_CMD_MEMORY_SPACE.Mask | DEV23_CMD_BUS_MASTER.Mask)));
    PciWrite32(Device + DEV23_BAR0, 0);
  }

  if (BootMode != BOOT_ON_S3_RESUME && BootMode != BOOT_IN_RECOVERY_MODE) {
    RetireFlashFvHobs(PeiServices);
  }
  return Status;
}

// The firmware-volume HOBs of three flash volumes become unused HOBs: their length
// and contents stay, so walks go on past them.
void RetireFlashFvHobs(const EFI_PEI_SERVICES** PeiServices) {
  void* HobList = nullptr;
  if (EFI_ERROR((*PeiServices)->GetHobList(PeiServices, &HobList))) {
    return;
  }
  auto* Hob = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(FindNextHob(EFI_HOB_TYPE_FV, HobList));
  while (Hob != nullptr) {
    for (uint64_t Base : kRetiredVolumes) {
      if (Hob->BaseAddress == Base) {
        Hob->Header.HobType = EFI_HOB_TYPE_UNUSED;
      }
    }
    Hob = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(FindNextHob(EFI_HOB_TYPE_FV, NextHob(Hob)));
  }
}

// Stores the instance GUID in PCD token 5. Without the PCD service nothing is stored.
EFI_STATUS EFIAPI StoreInstanceGuidCallback(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  UINTN Size = sizeof(EFI_GUID);
  PCD_PPI* Pcd = LocatePcdPpi();
  if (Pcd != nullptr) {
    Pcd->SetPointer(kInstanceGuidPcdToken, &Size, const_cast<EFI_GUID*>(&kInstanceGuid));
  }
  return EFI_SUCCESS;
}
