// The memory-init preparation hook: fixed register blocks, RTC, PCI 0:2.0 control,
// the platform record, PMIC settings, ENGINE_UMA_PPI, the feature flag and the flash
// block copy.

#include "BoardHook.h"
#include "EngineUma.h"
#include "I2c.h"
#include "PeiSupport.h"
#include "PlatformInfo.h"
#include "Pmic.h"
#include "SetupConfig.h"
#include "hw/RegisterAccess.h"
#include "pi/Guids.h"
#include "premem/Callbacks.h"
#include "regs/Acpi.h"
#include "regs/BoardDevice.h"
#include "regs/Dev2.h"
#include "regs/Fed1c.h"
#include "regs/Io500.h"
#include "regs/Legacy.h"
#include "regs/Lpc.h"
#include "regs/Pad.h"
#include "regs/Pmc.h"
#include "regs/PublishedBlocks.h"
#include "regs/Rtc.h"
#include "regs/Spi.h"

namespace {

// Base-address registers of the chipset function 0:31.0, written in this order: each
// places its block at the module's fixed base and enables it.
struct BLOCK_BAR {
  uint32_t Register;
  uint8_t Width;  // bytes
  uint32_t Value;
};

constexpr BLOCK_BAR kBlockBars[] = {
    {LPC_ACPI_IO_BAR, 2, ACPI_BASE | LPC_ACPI_IO_BAR_ENABLE.Mask},
    {LPC_SECOND_IO_BAR, 2, IO500_BASE | LPC_SECOND_IO_BAR_ENABLE.Mask},
    {LPC_PMC_BAR, 4, PMC_BASE | LPC_PMC_BAR_ENABLE.Mask},
    {LPC_PAD_BAR, 4, PAD_BASE | LPC_PAD_BAR_ENABLE.Mask},
    {LPC_LEGACY_BAR, 4, LEGACY_BASE | LPC_LEGACY_BAR_ENABLE.Mask},
    {LPC_SPI_BAR, 4, SPI_BASE | LPC_SPI_BAR_ENABLE.Mask},
    {LPC_FED1C_BAR, 4, FED1C_BASE | LPC_FED1C_BAR_ENABLE.Mask},
    {LPC_FEF_BAR, 4, FEF_BASE | LPC_FEF_BAR_ENABLE.Mask},
};

constexpr uint8_t kRtcDateRegisters[] = {RTC_YEAR, RTC_MONTH, RTC_DAY_OF_MONTH, RTC_DAY_OF_WEEK};
constexpr uint32_t kRtcPolls = 500;
constexpr uint32_t kRtcPollMicroseconds = 3000;

// The default of PCI 0:2.0's control register: range 2, field value 2.
constexpr uint16_t kDevice2ControlDefault = DEV2_CONTROL_50_RANGE_2 | DEV2_CONTROL_50_FIELD.Place(2);
constexpr uint8_t kDevice2Suppressed = 2;

constexpr uint8_t kBoardId = 6;
constexpr uint8_t kPlatformClass = 2;

constexpr uint32_t kFlashBlock = 0xFFFDF000;
constexpr uint32_t kFlashBlockSize = 0x1400;

constexpr uint8_t kFeatureFlagOn = 1;
constexpr uint8_t kFeatureFlagByVariant = 2;

void ProgramFixedBlockBases() {
  for (const BLOCK_BAR& Bar : kBlockBars) {
    uint32_t Address = LPC_BASE + Bar.Register;
    if (Bar.Width == 2) {
      PciWrite16(Address, static_cast<uint16_t>(Bar.Value));
    } else {
      PciWrite32(Address, Bar.Value);
    }
  }
}

// The RTC through its second index/data pair.
void WriteRtc(uint8_t Register, uint8_t Value) {
  IoWrite8(RTC_INDEX2, Register);
  IoWrite8(RTC_DATA2, Value);
}

uint8_t ReadRtc(uint8_t Register) {
  IoWrite8(RTC_INDEX2, Register);
  return IoRead8(RTC_DATA2);
}

// Re-initialises the RTC after it lost power, or when it never leaves an update
// cycle (about 1.5 s of polling). Without the stall service the polls follow each
// other without delay.
void CheckAndInitRtc(const EFI_PEI_SERVICES** PeiServices) {
  uint16_t PmConfiguration = MmioRead16(PMC_BASE + PMC_PM_CONFIGURATION);
  void* Ppi = nullptr;
  (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiStallPpiGuid, 0, nullptr, &Ppi);
  auto* Stall = static_cast<const EFI_PEI_STALL_PPI*>(Ppi);

  bool Ready = false;
  for (uint32_t Poll = 0; Poll < kRtcPolls; Poll++) {
    if ((ReadRtc(RTC_REGISTER_A) & RTC_REGISTER_A_UIP.Mask) == 0) {
      Ready = true;
      break;
    }
    if (Stall != nullptr && Poll + 1 < kRtcPolls) {
      Stall->Stall(PeiServices, Stall, kRtcPollMicroseconds);
    }
  }

  bool PowerLost = (PmConfiguration & PMC_PM_CONFIGURATION_RTC_POWER_LOST.Mask) != 0;
  if (!PowerLost && Ready) {
    return;
  }
  if (PowerLost) {
    MmioWrite16(PMC_BASE + PMC_PM_CONFIGURATION,
                PmConfiguration & static_cast<uint16_t>(~PMC_PM_CONFIGURATION_RTC_POWER_LOST.Mask));
    for (uint8_t Register : kRtcDateRegisters) {
      WriteRtc(Register, 0xFF);
    }
  }
  // Divider reset, update cycle stopped; then the divider running and the cycle on.
  WriteRtc(RTC_REGISTER_A, RTC_REGISTER_A_DV_RESET | RTC_REGISTER_A_RS_1024HZ);
  WriteRtc(RTC_REGISTER_B, ReadRtc(RTC_REGISTER_B) | RTC_REGISTER_B_SET.Mask);
  WriteRtc(RTC_REGISTER_A, RTC_REGISTER_A_DV_NORMAL | RTC_REGISTER_A_RS_1024HZ);
  WriteRtc(RTC_REGISTER_B, ReadRtc(RTC_REGISTER_B) & static_cast<uint8_t>(~RTC_REGISTER_B_SET.Mask));
}

// The 16-bit control register DEV2_CONTROL_50 of PCI 0:2.0: its default, or the value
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
    uint16_t Range =
        SetupByte(Setup, kSetupDevice2ControlRange) == 1 ? DEV2_CONTROL_50_RANGE_1 : DEV2_CONTROL_50_RANGE_2;
    Value = static_cast<uint16_t>(Range | (SetupByte(Setup, kSetupDevice2ControlField) << DEV2_CONTROL_50_FIELD.Shift));
  }
  PciWrite16(DEV2_BASE + DEV2_CONTROL_50, Value);
  PciRead16(DEV2_BASE + DEV2_CONTROL_50);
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
  // The board device: bit 4 of its control register cleared, its outputs zeroed.
  if (EFI_ERROR(I2cReadByte(DEV23_I2C_BUS, DEV23_I2C_ADDRESS, DEV23_REG_0D, &Control))) {
    return;
  }
  uint8_t Cleared = Control & static_cast<uint8_t>(~DEV23_REG_0D_BIT4.Mask);
  uint8_t Zero = 0;
  I2cWriteByte(DEV23_I2C_BUS, DEV23_I2C_ADDRESS, DEV23_REG_0D, &Cleared);
  I2cWriteByte(DEV23_I2C_BUS, DEV23_I2C_ADDRESS, DEV23_REG_05, &Zero);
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
  PciWrite32(DEV2_BASE + DEV2_CONTROL_50, kDevice2ControlDefault);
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
