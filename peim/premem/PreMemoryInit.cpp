// The memory-init preparation hook: fixed register blocks, RTC, PCI 0:2.0 control,
// the platform record, PMIC settings, ENGINE_UMA_PPI, the feature flag and the flash
// block copy.

#include "BoardHook.h"
#include "Callbacks.h"
#include "EngineUma.h"
#include "I2c.h"
#include "PeiSupport.h"
#include "PlatformInfo.h"
#include "Pmic.h"
#include "SetupConfig.h"
#include "hw/RegisterAccess.h"
#include "pi/Guids.h"

namespace {

// Base-address registers of the chipset function 0:31.0, written in this order.
struct BLOCK_BAR {
  uint32_t Register;
  uint8_t Width;  // bytes
  uint32_t Value;
};

constexpr BLOCK_BAR kBlockBars[] = {
    {0x40, 2, 0x0402},      // ACPI power-management I/O block at 0x400
    {0x48, 2, 0x0502},      // second I/O block at 0x500
    {0x44, 4, 0xFED03002},  // power-management block
    {0x4C, 4, 0xFED0C002},  // pad-configuration block
    {0x50, 4, 0xFED08002},  // legacy block
    {0x54, 4, 0xFED01002},  // flash controller block
    {0xF0, 4, 0xFED1C001},  // block at 0xFED1C000, enabled by bit 0
    {0x58, 4, 0xFEF00002},  // block at 0xFEF00000
};

constexpr uint32_t kPmConfiguration = 0xFED03020;
constexpr uint16_t kRtcPowerLost = 0x0004;

// The RTC through its second index/data pair.
constexpr uint16_t kRtcIndex = 0x74;
constexpr uint16_t kRtcData = 0x75;
constexpr uint8_t kRtcRegisterA = 0x0A;
constexpr uint8_t kRtcRegisterB = 0x0B;
constexpr uint8_t kRtcUpdateInProgress = 0x80;
constexpr uint8_t kRtcSet = 0x80;
constexpr uint8_t kRtcDateRegisters[] = {0x09, 0x08, 0x07, 0x06};  // year, month, day, weekday
constexpr uint32_t kRtcPolls = 500;
constexpr uint32_t kRtcPollMicroseconds = 3000;

constexpr uint32_t kDevice2Control = PciAddress(0, 2, 0, 0x50);
constexpr uint16_t kDevice2ControlDefault = 0x0210;
constexpr uint8_t kDevice2Suppressed = 2;

// The board device at 0x23 on bus 0: bit 4 of 0x0D cleared, 0x05 zeroed.
constexpr uint8_t kBoardDeviceBus = 0;
constexpr uint8_t kBoardDeviceAddress = 0x23;
constexpr uint8_t kBoardDeviceControl = 0x0D;
constexpr uint8_t kBoardDeviceControlBit4 = 0x10;
constexpr uint8_t kBoardDeviceOutput = 0x05;

constexpr uint8_t kBoardId = 6;
constexpr uint8_t kPlatformClass = 2;

constexpr uint32_t kFlashBlock = 0xFFFDF000;
constexpr uint32_t kFlashBlockSize = 0x1400;

constexpr uint8_t kFeatureFlagOn = 1;
constexpr uint8_t kFeatureFlagByVariant = 2;

void ProgramFixedBlockBases() {
  for (const BLOCK_BAR& Bar : kBlockBars) {
    uint32_t Address = PciAddress(0, 31, 0, Bar.Register);
    if (Bar.Width == 2) {
      PciWrite16(Address, static_cast<uint16_t>(Bar.Value));
    } else {
      PciWrite32(Address, Bar.Value);
    }
  }
}

void WriteRtc(uint8_t Register, uint8_t Value) {
  IoWrite8(kRtcIndex, Register);
  IoWrite8(kRtcData, Value);
}

uint8_t ReadRtc(uint8_t Register) {
  IoWrite8(kRtcIndex, Register);
  return IoRead8(kRtcData);
}

// Re-initialises the RTC after it lost power, or when it never leaves an update
// cycle (about 1.5 s of polling). Without the stall service the polls follow each
// other without delay.
void CheckAndInitRtc(const EFI_PEI_SERVICES** PeiServices) {
  uint16_t PmConfiguration = MmioRead16(kPmConfiguration);
  void* Ppi = nullptr;
  (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiStallPpiGuid, 0, nullptr, &Ppi);
  auto* Stall = static_cast<const EFI_PEI_STALL_PPI*>(Ppi);

  bool Ready = false;
  for (uint32_t Poll = 0; Poll < kRtcPolls; Poll++) {
    if ((ReadRtc(kRtcRegisterA) & kRtcUpdateInProgress) == 0) {
      Ready = true;
      break;
    }
    if (Stall != nullptr && Poll + 1 < kRtcPolls) {
      Stall->Stall(PeiServices, Stall, kRtcPollMicroseconds);
    }
  }

  bool PowerLost = (PmConfiguration & kRtcPowerLost) != 0;
  if (!PowerLost && Ready) {
    return;
  }
  if (PowerLost) {
    MmioWrite16(kPmConfiguration, PmConfiguration & static_cast<uint16_t>(~kRtcPowerLost));
    for (uint8_t Register : kRtcDateRegisters) {
      WriteRtc(Register, 0xFF);
    }
  }
  // Divider reset, update cycle stopped; then the divider running and the cycle on.
  WriteRtc(kRtcRegisterA, 0x66);
  WriteRtc(kRtcRegisterB, ReadRtc(kRtcRegisterB) | kRtcSet);
  WriteRtc(kRtcRegisterA, 0x26);
  WriteRtc(kRtcRegisterB, ReadRtc(kRtcRegisterB) & static_cast<uint8_t>(~kRtcSet));
}

// The 16-bit control register at offset 0x50 of PCI 0:2.0: its default, or the value
// "Setup" allows. A "Setup" that cannot be read gives the default.
void ProgramDevice2Control() {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables = LocateVariableService(FindPeiServices());
  SETUP_CONFIG* Setup = AllocateSetupBuffer();
  if (Setup == nullptr) {
    return;
  }
  uint16_t Value = kDevice2ControlDefault;
  if (!EFI_ERROR(ReadSetup(Variables, Setup))) {
    if (SetupByte(Setup, kSetupDevice2ControlAllowed) != 1 ||
        SetupByte(Setup, kSetupDevice2ControlMode) == kDevice2Suppressed) {
      return;
    }
    uint16_t Range = SetupByte(Setup, kSetupDevice2ControlRange) == 1 ? 0x0100 : 0x0200;
    Value = static_cast<uint16_t>(Range | (SetupByte(Setup, kSetupDevice2ControlField) << 3));
  }
  PciWrite16(kDevice2Control, Value);
  PciRead16(kDevice2Control);
}

void PrepareBoardInfo(PLATFORM_INFO* Record) {
  const PMIC_OPS* Ops = GetPmicOps();
  if (Ops->ConfigureGpios != nullptr) {
    Ops->ConfigureGpios(Record);
  }
  Record->BoardId = kBoardId;
  Record->BoardRev = 0;
  Record->DefaultED = 0;

  uint8_t Control = 0;
  if (EFI_ERROR(I2cReadByte(kBoardDeviceBus, kBoardDeviceAddress, kBoardDeviceControl, &Control))) {
    return;
  }
  uint8_t Cleared = Control & static_cast<uint8_t>(~kBoardDeviceControlBit4);
  uint8_t Zero = 0;
  I2cWriteByte(kBoardDeviceBus, kBoardDeviceAddress, kBoardDeviceControl, &Cleared);
  I2cWriteByte(kBoardDeviceBus, kBoardDeviceAddress, kBoardDeviceOutput, &Zero);
}

bool FeatureFlagWanted(const SETUP_CONFIG* Setup) {
  uint8_t Feature = SetupByte(Setup, kSetupFeatureFlag);
  bool Alternative = (SetupByte(Setup, kSetupPlatformVariant) & kPlatformVariantAlternative) != 0;
  return Feature == kFeatureFlagOn || (Feature == kFeatureFlagByVariant && !Alternative);
}

// A one-byte PPI that holds 1; without pool for it nothing is installed.
void InstallFeatureFlagPpi(const EFI_PEI_SERVICES** PeiServices, const SETUP_CONFIG* Setup) {
  void* DescriptorMemory = nullptr;
  void* Flag = nullptr;
  if (EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, sizeof(EFI_PEI_PPI_DESCRIPTOR), &DescriptorMemory)) ||
      EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, 1, &Flag))) {
    return;
  }
  (*PeiServices)->SetMem(Flag, 1, 0);
  auto* Descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(DescriptorMemory);
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = &gFeatureFlagPpiGuid;
  Descriptor->Ppi = Flag;
  uint8_t Feature = SetupByte(Setup, kSetupFeatureFlag);
  if (Feature == kFeatureFlagByVariant) {
    Feature = (SetupByte(Setup, kSetupPlatformVariant) & kPlatformVariantAlternative) == 0 ? 1 : 0;
  }
  *static_cast<uint8_t*>(Flag) = Feature;
  (*PeiServices)->InstallPpi(PeiServices, Descriptor);
}

}  // namespace

// Prepares memory initialization and creates the platform record. Returns
// EFI_OUT_OF_RESOURCES, before any hardware access, without the "Setup" buffer; else
// EFI_SUCCESS or, when "Setup" asks for the notification, the status of NotifyPpi.
EFI_STATUS EFIAPI PreMemoryInit() {
  const EFI_PEI_SERVICES** PeiServices = FindPeiServices();
  PLATFORM_INFO Record;
  ZeroBytes(&Record, sizeof(Record));

  // A "Setup" that cannot be read counts as all zero.
  SETUP_CONFIG* Setup = AllocateSetupBuffer();
  if (Setup == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ReadSetup(LocateVariableService(PeiServices), Setup);

  ProgramFixedBlockBases();
  CheckAndInitRtc(PeiServices);
  PciWrite32(kDevice2Control, kDevice2ControlDefault);
  ProgramDevice2Control();
  PrepareBoardInfo(&Record);

  PmicPreMemorySetup();
  const PMIC_OPS* Ops = GetPmicOps();
  if (Ops->ApplyBoardSettings != nullptr) {
    Ops->ApplyBoardSettings();
  }

  EFI_STATUS Status = EFI_SUCCESS;
  Record.PlatformClass = kPlatformClass;
  Record.SetupOptionD6 = SetupByte(Setup, kSetupRecordByteD6) == 1 ? 1 : 0;
  Record.PlatformVariant = SetupByte(Setup, kSetupPlatformVariant);
  AddGuidDataHob(&gPlatformInfoHobGuid, &Record, sizeof(Record));

  (*PeiServices)->InstallPpi(PeiServices, &gEngineUmaPpiDescriptor);
  if (FeatureFlagWanted(Setup)) {
    InstallFeatureFlagPpi(PeiServices, Setup);
  }
  if (SetupByte(Setup, kSetupFeatureFlag) != 0) {
    Status = (*PeiServices)->NotifyPpi(PeiServices, &gInstanceGuidNotify);
  }

  if (FindFirstGuidHob(&gFlashBlockHobGuid) == nullptr) {
    AddGuidDataHob(&gFlashBlockHobGuid, PhysicalAddressToPointer(kFlashBlock), kFlashBlockSize);
  }
  return Status;
}
