// PMIC type 6 at 0x5E on bus 4: identification register, battery-voltage converter,
// events and status. Every access holds the bus semaphore.

#include "pmic/PmicAccess.h"

#include "regs/Pmic6.h"

namespace {

// The value the PMIC is asked to keep before memory initialization.
constexpr uint8_t kPreMemoryValue = 0x59;
// A conversion takes a few register polls; one that has not ended after this many
// never will, and the voltage then reads as 0.
constexpr uint32_t kConversionPolls = 1000;

const PMIC_TABLE_ACCESS kAccess = {PMIC6_I2C_ADDRESS, true};

const PMIC_REGISTER_SETTING kRegisterSetB[] = {{PMIC6_REG_02, kPmicSetField, 0xFF, 0xC0}};
const PMIC_REGISTER_SETTING kBoardSettings[] = {
    {PMIC6_REG_10, kPmicSetField, 0x0C, 0x0C}, {PMIC6_REG_2B, kPmicSetField, 0xFF, 0x0A},
    {PMIC6_REG_4E, kPmicSetField, 0xFF, 0x1D}, {PMIC6_REG_4C, kPmicSetField, 0xFF, 0x1D},
    {PMIC6_REG_48, kPmicSetField, 0xFF, 0x1D}, {PMIC6_REG_47, kPmicSetField, 0xFF, 0x1D},
    {PMIC6_REG_49, kPmicSetField, 0xFF, 0x2F}, {PMIC6_REG_4A, kPmicSetField, 0xFF, 0x59},
    {PMIC6_REG_4B, kPmicSetField, 0xFF, 0x59}, {PMIC6_REG_4D, kPmicSetField, 0xFF, 0x1D},
    {PMIC6_REG_45, kPmicSetField, 0xFF, 0x0D},
};

uint8_t Read(uint8_t Register) { return ReadPmicByteShared(PMIC6_I2C_ADDRESS, Register); }
EFI_STATUS Write(uint8_t Register, uint8_t Value) { return WritePmicByteShared(PMIC6_I2C_ADDRESS, Register, Value); }

uint8_t EFIAPI ReadRegister(uint8_t Register) { return Read(Register); }
EFI_STATUS EFIAPI WriteRegister(uint8_t Register, uint8_t Value) { return Write(Register, Value); }

// Identity bits 7..6 must be 11 and revision bits 5..3 000 or 001; a failed read
// (0xFF) has revision 111 and is rejected.
uint8_t EFIAPI Probe() {
  uint8_t Value = Read(PMIC6_IDENTIFICATION);
  uint8_t Revision = Value & PMIC6_IDENTIFICATION_REVISION.Mask;
  bool Identified = (Value & PMIC6_IDENTIFICATION_IDENTITY.Mask) == PMIC6_IDENTIFICATION_IDENTITY.Mask;
  bool KnownRevision = Revision == PMIC6_IDENTIFICATION_REVISION_0 || Revision == PMIC6_IDENTIFICATION_REVISION_1;
  return Identified && KnownRevision ? 1 : 0;
}

EFI_STATUS EFIAPI GetIdentity(uint8_t* Identity, uint8_t* Revision) {
  uint8_t Value = Read(PMIC6_IDENTIFICATION);
  *Identity = PMIC6_IDENTIFICATION_IDENTITY.Get(Value);
  *Revision = PMIC6_IDENTIFICATION_REVISION.Get(Value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ApplyRegisterSetB() { return ApplyRegisterTable(&kAccess, kRegisterSetB, EntryCount(kRegisterSetB)); }
EFI_STATUS EFIAPI ApplyBoardSettings() {
  return ApplyRegisterTable(&kAccess, kBoardSettings, EntryCount(kBoardSettings));
}

EFI_STATUS EFIAPI GetPowerEvents(uint32_t* Flags) { return ReportPowerEvents(PMIC6_I2C_ADDRESS, PMIC6_EVENTS, Flags); }

EFI_STATUS EFIAPI GetOtherEvents(uint32_t* Flags) { return ReportOtherEvents(PMIC6_I2C_ADDRESS, PMIC6_EVENTS, Flags); }

// Bit 4 reports 4, bit 5 reports 1.
EFI_STATUS EFIAPI GetStatusFlags(uint32_t* Flags) {
  if (Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t Status = Read(PMIC6_STATUS);
  *Flags = (IsSet(Status, PMIC6_STATUS_BIT4.Mask) ? kPmicFlag4 : 0) |
           (IsSet(Status, PMIC6_STATUS_BIT5.Mask) ? kPmicFlag1 : 0);
  return EFI_SUCCESS;
}

uint8_t EFIAPI TestStatusC() { return IsSet(Read(PMIC6_STATUS), PMIC6_STATUS_BIT5.Mask); }
uint8_t EFIAPI TestStatusD() { return IsSet(Read(PMIC6_STATUS), PMIC6_STATUS_BIT0.Mask) ? 0 : 1; }

EFI_STATUS EFIAPI ClearOtherEvents() {
  Write(PMIC6_EVENTS, PMIC6_EVENTS_CLEAR_OTHER);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearPowerEvents() {
  Write(PMIC6_EVENTS, PMIC6_EVENTS_CLEAR_POWER);
  return EFI_SUCCESS;
}

// A 10-bit converter result, full scale about 4.79 V.
uint16_t EFIAPI GetBatteryVoltage() {
  if (EFI_ERROR(Write(PMIC6_ADC_CONTROL, PMIC6_ADC_CONTROL_START))) {
    return 0;
  }
  uint32_t Polls = 0;
  while ((Read(PMIC6_ADC_CONTROL) & PMIC6_ADC_CONTROL_BUSY.Mask) != 0) {
    if (++Polls == kConversionPolls) {
      return 0;
    }
  }
  // High byte first, in its own statement: the operands of one expression may be
  // evaluated in either order.
  uint32_t High = PMIC6_VBAT_HIGH_BITS.Get(Read(PMIC6_VBAT_HIGH));
  uint32_t Raw = High * 256u + Read(PMIC6_VBAT_LOW);
  return static_cast<uint16_t>(Raw * 4687 / 1000);
}

EFI_STATUS EFIAPI PreMemorySetup() {
  bool Taken = WriteUntilReadBack(PMIC6_I2C_ADDRESS, PMIC6_PREMEM_CONTROL, kPreMemoryValue,
                                  PMIC6_PREMEM_CONTROL_VALUE.Mask, true);
  return Taken ? EFI_SUCCESS : EFI_NO_RESPONSE;
}

}  // namespace

const PMIC_OPS gPmicType6Ops = {
    .I2cBus = kPmicI2cBus,
    .SecondaryAddress = PMIC6_I2C_ADDRESS,
    .PrimaryAddress = PMIC6_I2C_ADDRESS,
    .Reserved = 0,
    .PmicType = kPmicType6,
    .ReadRegister = ReadRegister,
    .WriteRegister = WriteRegister,
    .ReadSecondaryRegister = nullptr,
    .WriteSecondaryRegister = nullptr,
    .Probe = Probe,
    .GetIdentity = GetIdentity,
    .ApplyRegisterSetA = nullptr,
    .ConfigureGpios = nullptr,
    .ApplyRegisterSetB = ApplyRegisterSetB,
    .ApplyRegisterSetC = nullptr,
    .ApplyBoardSettings = ApplyBoardSettings,
    .GetPowerEvents = GetPowerEvents,
    .GetOtherEvents = GetOtherEvents,
    .GetStatusFlags = GetStatusFlags,
    .TestStatusA = nullptr,
    .TestStatusB = nullptr,
    .TestStatusC = TestStatusC,
    .ClearOtherEvents = ClearOtherEvents,
    .ClearPowerEvents = ClearPowerEvents,
    .GetBatteryVoltage = GetBatteryVoltage,
    .TestStatusD = TestStatusD,
    .SaveSetting = nullptr,
    .RestoreSetting = nullptr,
    .GetBatteryCapacity = nullptr,
    .PreMemorySetup = PreMemorySetup,
};
