// Selection of the PMIC operation table, the fallback table, and the wrappers that
// call single slots of the selected table.

#include "PeiSupport.h"
#include "pi/Guids.h"
#include "pmic/PmicAccess.h"
#include "regs/Pmic6.h"

namespace {

// The fallback for a board on which no known PMIC answers: nothing touches the bus.
// It carries the type-6 PMIC's address, which it never uses.
uint8_t EFIAPI NoPmicReadRegister(uint8_t) { return 0; }
EFI_STATUS EFIAPI NoPmicWriteRegister(uint8_t, uint8_t) { return EFI_SUCCESS; }
uint8_t EFIAPI NoPmicProbe() { return 1; }
uint8_t EFIAPI NoPmicTestStatusB() { return 1; }

const PMIC_OPS kNoPmicOps = {
    .I2cBus = kPmicI2cBus,
    .SecondaryAddress = PMIC6_I2C_ADDRESS,
    .PrimaryAddress = PMIC6_I2C_ADDRESS,
    .Reserved = 0,
    .PmicType = kPmicTypeNone,
    .ReadRegister = NoPmicReadRegister,
    .WriteRegister = NoPmicWriteRegister,
    .ReadSecondaryRegister = nullptr,
    .WriteSecondaryRegister = nullptr,
    .Probe = NoPmicProbe,
    .GetIdentity = nullptr,
    .ApplyRegisterSetA = nullptr,
    .ConfigureGpios = nullptr,
    .ApplyRegisterSetB = nullptr,
    .ApplyRegisterSetC = nullptr,
    .ApplyBoardSettings = nullptr,
    .GetPowerEvents = nullptr,
    .GetOtherEvents = nullptr,
    .GetStatusFlags = nullptr,
    .TestStatusA = nullptr,
    .TestStatusB = NoPmicTestStatusB,
    .TestStatusC = nullptr,
    .ClearOtherEvents = nullptr,
    .ClearPowerEvents = nullptr,
    .GetBatteryVoltage = nullptr,
    .TestStatusD = nullptr,
    .SaveSetting = nullptr,
    .RestoreSetting = nullptr,
    .GetBatteryCapacity = nullptr,
    .PreMemorySetup = nullptr,
};

// Probed in this order; the fallback always answers.
const PMIC_OPS* const kSelectionList[] = {&gPmicType6Ops, &gPmicType5Ops, &gPmicType1Ops, &kNoPmicOps};

}  // namespace

// Nothing is remembered: every call looks for the HOB and probes again. A HOB too
// short to hold a whole table is ignored as if it were absent.
const PMIC_OPS* GetPmicOps() {
  void* FirstHob = GetFirstHob();
  if (FirstHob != nullptr) {
    auto* Hob = static_cast<EFI_HOB_GUID_TYPE*>(FindNextGuidHob(&gPmicOpsHobGuid, FirstHob));
    if (Hob != nullptr && Hob->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(PMIC_OPS)) {
      return static_cast<const PMIC_OPS*>(GuidHobData(Hob));
    }
  }
  for (const PMIC_OPS* Ops : kSelectionList) {
    if (Ops->Probe != nullptr && Ops->Probe() == 1) {
      return Ops;
    }
  }
  return &kNoPmicOps;
}

uint8_t PmicReadRegister(uint8_t Register) {
  const PMIC_OPS* Ops = GetPmicOps();
  return Ops->ReadRegister != nullptr ? Ops->ReadRegister(Register) : 0xFF;
}

uint32_t PmicWriteRegister(uint8_t Register, uint8_t Value) {
  const PMIC_OPS* Ops = GetPmicOps();
  return Ops->WriteRegister != nullptr ? Ops->WriteRegister(Register, Value) : 0xFF;
}

EFI_STATUS PmicGetIdentity(uint8_t* Identity, uint8_t* Revision) {
  const PMIC_OPS* Ops = GetPmicOps();
  return Ops->GetIdentity != nullptr ? Ops->GetIdentity(Identity, Revision) : EFI_UNSUPPORTED;
}

uint16_t PmicGetBatteryVoltage() {
  const PMIC_OPS* Ops = GetPmicOps();
  return Ops->GetBatteryVoltage != nullptr ? Ops->GetBatteryVoltage() : 0xFF;
}

EFI_STATUS PmicPreMemorySetup() {
  const PMIC_OPS* Ops = GetPmicOps();
  return Ops->PreMemorySetup != nullptr ? Ops->PreMemorySetup() : EFI_UNSUPPORTED;
}
