// The early platform initialization hook: completes the platform record, publishes
// the policy and reset PPIs, sets the chipset up, starts charging, and holds the boot
// while the battery is too low.

#include "BoardHook.h"
#include "Chipset.h"
#include "Delay.h"
#include "I2c.h"
#include "PeiSupport.h"
#include "PlatformInfo.h"
#include "Pmic.h"
#include "PowerControl.h"
#include "hw/RegisterAccess.h"
#include "pi/Guids.h"
#include "premem/Callbacks.h"
#include "regs/Dev2.h"
#include "regs/Legacy.h"
#include "regs/Pmc.h"
#include "regs/Pmic1.h"

namespace {

constexpr uint8_t kPmBlockBit4Always = 1;
constexpr uint8_t kPmBlockBit4ByBoard = 2;
constexpr uint8_t kLegacyRegister26Setting = 2;  // kSetupPolicyByte28

constexpr uint16_t kLowBatteryMillivolts = 3300;
constexpr uint32_t kChargeWaitMicroseconds = 50000;
constexpr uint32_t kPowerEventsForPowerOff = kPmicFlag2 | kPmicFlag4;
constexpr uint8_t kPlatformClassLowBatteryGate = 6;
constexpr uint8_t kPlatformClassPowerEventCheck = 2;
constexpr uint32_t kPcdTokenFeature12 = 12;

const EFI_PEI_PPI_DESCRIPTOR kResetPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gEfiPeiResetPpiGuid,
    const_cast<EFI_PEI_RESET_PPI*>(&gPlatformResetPpi),
};

// Bit 4 of PMC_PM_CONTROL_B0 under "Setup" value 2: by board identifier, board
// revision and the PMIC's identity and revision.
bool BoardWantsPmBlockBit4(const PLATFORM_INFO* Record, uint8_t Identity, uint8_t Revision) {
  bool IdentityAtLeastB3 = Identity == PMIC1_IDENTITY_VARIANT_1F && Revision >= 0xB3;
  switch (Record->BoardId) {
    case 4: return Record->BoardRev >= 3 && IdentityAtLeastB3;
    case 3: return true;
    case 2:
      return IdentityAtLeastB3 || (Identity == PMIC1_IDENTITY_VARIANT_2B && Revision >= 0xC0) ||
             (Identity != PMIC1_IDENTITY_VARIANT_1F && Identity != PMIC1_IDENTITY_VARIANT_2B &&
              Identity != PMIC1_IDENTITY_VARIANT_00 && Identity != 0x01);
  }
  return false;
}

void PowerOffForGood() {
  PowerOffToS5();
  HaltForever();
}

}  // namespace

// The early platform hook, no arguments: completes the platform record and sets up
// the board from "Setup" and the PMIC. EFI_SUCCESS, or EFI_NOT_FOUND before anything
// is done when PreMemoryInit has not created the platform record. Does not return when
// it powers the board off.
EFI_STATUS EFIAPI EarlyPlatformInit() {
  const EFI_PEI_SERVICES** PeiServices = FindPeiServices();
  PLATFORM_INFO* Record = FindPlatformRecord();
  if (Record == nullptr) {
    return EFI_NOT_FOUND;
  }

  SetPlatformInfoDefaults(Record);
  SETUP_CONFIG Setup;
  ReadSetupVariable(PeiServices, &Setup);
  void* Variables = nullptr;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, &Variables))) {
    ApplyMemoryCeiling(static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(Variables), Record);
  }
  InstallPlatformPolicyPpi(PeiServices, &Setup);

  // Without an identity operation identity and revision count as 0.
  uint8_t Identity = 0;
  uint8_t Revision = 0;
  PmicGetIdentity(&Identity, &Revision);

  uint8_t Bit4Mode = SetupByte(&Setup, kSetupPmBlockBit4);
  if (Bit4Mode == kPmBlockBit4Always ||
      (Bit4Mode == kPmBlockBit4ByBoard && BoardWantsPmBlockBit4(Record, Identity, Revision))) {
    MmioOr32(PMC_BASE + PMC_PM_CONTROL_B0, PMC_PM_CONTROL_B0_BIT4.Mask);
  }
  // Each store is read back; the value read is not used.
  if (SetupByte(&Setup, kSetupPolicyByte28) == kLegacyRegister26Setting) {
    MmioWrite16(LEGACY_BASE + LEGACY_CONTROL_26, 0x0007);
    MmioRead16(LEGACY_BASE + LEGACY_CONTROL_26);
  }
  MmioWrite16(LEGACY_BASE + LEGACY_CONTROL_24, 0x0000);
  MmioRead16(LEGACY_BASE + LEGACY_CONTROL_24);

  InitPmLegacyBlocks(PeiServices, &Setup);
  (*PeiServices)->InstallPpi(PeiServices, &kResetPpiDescriptor);
  (*PeiServices)->NotifyPpi(PeiServices, &gSmbusReadyNotify);
  PciWrite8(DEV2_BASE + DEV2_CONTROL_F4, DEV2_CONTROL_F4_BIT7.Mask);

  uint32_t PmicType = GetPmicOps()->PmicType;
  if (PmicType == kPmicType5) {
    DetectChargingSource(PeiServices);
  } else {
    ProgramExternalCharger();
  }

  // Another module may have changed the record since; it is read again.
  Record = FindPlatformRecord();
  uint8_t PlatformClass = Record != nullptr ? Record->PlatformClass : 0;

  // Too low a battery holds the boot while a charging source is there, with no time
  // limit, and powers the board off when there is none.
  if (PlatformClass == kPlatformClassLowBatteryGate && PmicType == kPmicType5) {
    while (PmicGetBatteryVoltage() < kLowBatteryMillivolts) {
      if (DetectChargingSource(PeiServices) != 1) {
        PowerOffForGood();
      }
      DelayMicroseconds(kChargeWaitMicroseconds);
    }
  }

  if (PlatformClass == kPlatformClassPowerEventCheck && SetupByte(&Setup, kSetupPowerEventCheckOff) == 0 &&
      (PmicType == kPmicType5 || PmicType == kPmicType6)) {
    const PMIC_OPS* Ops = GetPmicOps();
    uint32_t Flags = 0;
    if (Ops->GetPowerEvents != nullptr) {
      Ops->GetPowerEvents(&Flags);
    }
    if ((Flags & kPowerEventsForPowerOff) != 0) {
      if (Ops->ClearPowerEvents != nullptr) {
        Ops->ClearPowerEvents();
        // The clear must reach the PMIC before the power goes, or the next boot finds
        // the same events and powers off again.
        I2cWaitForIdle(kPmicI2cBus);
      }
      PowerOffForGood();
    }
  }

  (*PeiServices)->NotifyPpi(PeiServices, &gEndOfPeiNotify);

  // Without the PCD service the choice is not handed on.
  PCD_PPI* Pcd = LocatePcdPpi();
  if (Pcd != nullptr) {
    Pcd->SetBoolean(kPcdTokenFeature12, SetupByte(&Setup, kSetupPcdToken12) != 0 ? 1 : 0);
  }
  return EFI_SUCCESS;
}
