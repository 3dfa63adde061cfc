// PMIC type 5 at 0x34 on bus 4: built-in charger, battery-voltage converter and
// fuel gauge. Every access holds the bus semaphore.

#include "pmic/PmicAccess.h"

#include "regs/Pmic5.h"

namespace {

// The value the PMIC is asked to keep before memory initialization.
constexpr uint8_t kPreMemoryValue = 0x2C;

// True makes ApplyRegisterTable hold the semaphore from the first entry to the last, while Read
// and Write below take it anew for each transfer.
const PMIC_TABLE_ACCESS kAccess = {PMIC5_I2C_ADDRESS, true};

// Mask and value are the same bit, so the entry sets bit 2 and leaves the rest as read.
// kRegisterSetB holds the same entry, so applying both changes nothing further.
const PMIC_REGISTER_SETTING kRegisterSetA[] = {
    {PMIC5_CHARGE_CONTROL, kPmicSetField, PMIC5_CHARGE_CONTROL_BIT2.Mask, PMIC5_CHARGE_CONTROL_BIT2.Mask}};
const PMIC_REGISTER_SETTING kGpioSettings[] = {
    {PMIC5_GPIO_CONTROL, kPmicSetField, PMIC5_GPIO_CONTROL_CONFIG.Mask, 0x03}};
const PMIC_REGISTER_SETTING kRegisterSetB[] = {
    {PMIC5_CHARGE_CONTROL, kPmicSetField, PMIC5_CHARGE_CONTROL_BIT2.Mask, PMIC5_CHARGE_CONTROL_BIT2.Mask}};
// REG_13 appears twice: each entry reads it afresh and sets its own bit.
const PMIC_REGISTER_SETTING kBoardSettings[] = {
    {PMIC5_REG_37, kPmicSetField, 0x07, 0x00}, {PMIC5_REG_38, kPmicSetField, 0xFF, 0xFF},
    {PMIC5_REG_39, kPmicSetField, 0xFF, 0x01}, {PMIC5_REG_3C, kPmicSetField, 0xFF, 0xFF},
    {PMIC5_REG_3D, kPmicSetField, 0xFF, 0x01}, {PMIC5_REG_28, kPmicSetField, 0x1F, 0x16},
    {PMIC5_REG_1A, kPmicSetField, 0x1F, 0x16}, {PMIC5_REG_17, kPmicSetField, 0xFF, 0x1A},
    {PMIC5_REG_12, kPmicSetField, 0xFF, 0x3A}, {PMIC5_REG_13, kPmicSetBits, 0x20, 0x20},
    {PMIC5_REG_29, kPmicSetField, 0x1F, 0x1F}, {PMIC5_REG_13, kPmicSetField, 0x40, 0x40},
};

uint8_t Read(uint8_t Register) { return ReadPmicByteShared(PMIC5_I2C_ADDRESS, Register); }
EFI_STATUS Write(uint8_t Register, uint8_t Value) { return WritePmicByteShared(PMIC5_I2C_ADDRESS, Register, Value); }

uint8_t EFIAPI ReadRegister(uint8_t Register) { return Read(Register); }
EFI_STATUS EFIAPI WriteRegister(uint8_t Register, uint8_t Value) { return Write(Register, Value); }

uint8_t EFIAPI Probe() {
  return (Read(PMIC5_IDENTIFICATION) & PMIC5_IDENTIFICATION_TYPE) == PMIC5_IDENTIFICATION_TYPE_5 ? 1 : 0;
}

// The identity stays masked in its register position, so it can be compared with
// PMIC5_IDENTIFICATION_TYPE_5. The register is read once for each output, and both pointers must
// be valid.
EFI_STATUS EFIAPI GetIdentity(uint8_t* Identity, uint8_t* Revision) {
  *Identity = Read(PMIC5_IDENTIFICATION) & PMIC5_IDENTIFICATION_TYPE;
  *Revision = PMIC5_IDENTIFICATION_REVISION.Get(Read(PMIC5_IDENTIFICATION));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ApplyRegisterSetA() { return ApplyRegisterTable(&kAccess, kRegisterSetA, EntryCount(kRegisterSetA)); }
EFI_STATUS EFIAPI ConfigureGpios(void*) {
  return ApplyRegisterTable(&kAccess, kGpioSettings, EntryCount(kGpioSettings));
}
EFI_STATUS EFIAPI ApplyRegisterSetB() { return ApplyRegisterTable(&kAccess, kRegisterSetB, EntryCount(kRegisterSetB)); }
EFI_STATUS EFIAPI ApplyBoardSettings() {
  return ApplyRegisterTable(&kAccess, kBoardSettings, EntryCount(kBoardSettings));
}

// Power events and other events share PMIC5_EVENTS: with 0xC5 in it, this slot reports 2 | 1 = 3
// and GetOtherEvents reports 4 | 0x10 = 0x14.
EFI_STATUS EFIAPI GetPowerEvents(uint32_t* Flags) { return ReportPowerEvents(PMIC5_I2C_ADDRESS, PMIC5_EVENTS, Flags); }

EFI_STATUS EFIAPI GetOtherEvents(uint32_t* Flags) { return ReportOtherEvents(PMIC5_I2C_ADDRESS, PMIC5_EVENTS, Flags); }

EFI_STATUS EFIAPI GetStatusFlags(uint32_t* Flags) {
  if (Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Any one of bits 4..2 in status A is enough for kPmicFlag1; bit 7 of status B alone decides
  // kPmicFlag4.
  uint8_t A = Read(PMIC5_STATUS_A);
  uint8_t B = Read(PMIC5_STATUS_B);
  *Flags =
      (IsSet(A, PMIC5_STATUS_A_BITS_4_2.Mask) ? kPmicFlag1 : 0) | (IsSet(B, PMIC5_STATUS_B_BIT7.Mask) ? kPmicFlag4 : 0);
  return EFI_SUCCESS;
}

uint8_t EFIAPI TestStatusA() { return IsSet(Read(PMIC5_STATUS1), PMIC5_STATUS1_BIT5.Mask); }
uint8_t EFIAPI TestStatusC() { return IsSet(Read(PMIC5_STATUS0), PMIC5_STATUS0_BIT5.Mask); }

EFI_STATUS EFIAPI ClearOtherEvents() { return EFI_SUCCESS; }

// The register is written back with the other-event bits 7..5 cleared.
EFI_STATUS EFIAPI ClearPowerEvents() {
  // Power-event bits that read 1 are written back as 1: a register holding 0xE5 is written with
  // 0x05.
  Write(PMIC5_EVENTS, Read(PMIC5_EVENTS) & static_cast<uint8_t>(~PMIC5_EVENTS_OTHER.Mask));
  return EFI_SUCCESS;
}

// A 12-bit converter result in 1.1 mV steps; a result of 0 falls back to the
// second register pair.
uint16_t EFIAPI GetBatteryVoltage() {
  // The high register supplies the upper eight bits and the shifted low register the lower four:
  // 0xD5 and 5 give 213 * 16 + 5 = 3413, and 3413 * 11 / 10 = 3754 mV. The largest result, 4095,
  // gives 4504, which fits 16 bits.
  uint32_t Low = Read(PMIC5_VBAT_LOW) >> PMIC5_VBAT_LOW_BITS.Shift;
  uint32_t Raw = Read(PMIC5_VBAT_HIGH) * 16u + Low;
  if (Raw == 0) {
    Low = Read(PMIC5_VBAT2_LOW) >> PMIC5_VBAT_LOW_BITS.Shift;
    Raw = Read(PMIC5_VBAT2_HIGH) * 16u + Low;
  }
  return static_cast<uint16_t>(Raw * 11 / 10);
}

// Field value 01 in bits 6..5 returns 1 whatever the events; 00 returns 1 only while power-event
// bit 0 is set; 10 and 11 return 0. A failed status read has 11 and so returns 0.
uint8_t EFIAPI TestStatusD() {
  uint8_t A = Read(PMIC5_STATUS_C) & PMIC5_STATUS_C_BITS_6_5.Mask;
  uint8_t Events = Read(PMIC5_EVENTS);
  if (IsSet(Events, PMIC5_EVENTS_POWER_0.Mask)) {
    return A == PMIC5_STATUS_C_BITS_6_5_01 || A == 0x00 ? 1 : 0;
  }
  return A == PMIC5_STATUS_C_BITS_6_5_01 ? 1 : 0;
}

// The hold bits are cleared in order, first in the charge setting, then in the charge control. If
// the first write fails, its status is returned and the charge control is not touched.
EFI_STATUS EFIAPI SaveSetting(uint8_t* Saved) {
  uint8_t Setting = Read(PMIC5_CHARGE_SETTING);
  *Saved = PMIC5_CHARGE_SETTING_SAVED.Get(Setting);
  EFI_STATUS Status = Write(PMIC5_CHARGE_SETTING, Setting & static_cast<uint8_t>(~PMIC5_CHARGE_SETTING_HOLD.Mask));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Write(PMIC5_CHARGE_CONTROL,
               Read(PMIC5_CHARGE_CONTROL) & static_cast<uint8_t>(~PMIC5_CHARGE_CONTROL_HOLD.Mask));
}

// Puts the field back first and sets the two hold bits after it. A failed write stops the
// sequence, so no hold bit is set after a field that could not be restored.
EFI_STATUS EFIAPI RestoreSetting(uint8_t Saved) {
  uint8_t Kept = Read(PMIC5_CHARGE_SETTING) & static_cast<uint8_t>(~PMIC5_CHARGE_SETTING_SAVED.Mask);
  EFI_STATUS Status = Write(PMIC5_CHARGE_SETTING, static_cast<uint8_t>(Kept | PMIC5_CHARGE_SETTING_SAVED.Place(Saved)));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Read again so that the field just written is carried along with the hold bit.
  Status = Write(PMIC5_CHARGE_SETTING, Read(PMIC5_CHARGE_SETTING) | PMIC5_CHARGE_SETTING_HOLD.Mask);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Write(PMIC5_CHARGE_CONTROL, Read(PMIC5_CHARGE_CONTROL) | PMIC5_CHARGE_CONTROL_HOLD.Mask);
}

uint8_t EFIAPI GetBatteryCapacity() {
  uint8_t Gauge = Read(PMIC5_FUEL_GAUGE);
  // 0xFF has the valid bit set too, so a failed read needs its own test. The caller gets 0xFF
  // whenever there is no usable level.
  if (Gauge == 0xFF || (Gauge & PMIC5_FUEL_GAUGE_VALID.Mask) == 0) {
    return 0xFF;
  }
  return PMIC5_FUEL_GAUGE_LEVEL.Get(Gauge);
}

// The value counts as taken when bits 6..0 read back; bit 7 is the PMIC's own.
EFI_STATUS EFIAPI PreMemorySetup() {
  // A read-back of 0xAC counts as taken, since 0xAC & 0x7F = 0x2C. When the attempts run out the
  // caller gets EFI_NO_RESPONSE, which type 1 does not report.
  bool Taken = WriteUntilReadBack(PMIC5_I2C_ADDRESS, PMIC5_PREMEM_CONTROL, kPreMemoryValue,
                                  PMIC5_PREMEM_CONTROL_VALUE.Mask, true);
  return Taken ? EFI_SUCCESS : EFI_NO_RESPONSE;
}

}  // namespace

// Both address fields hold 0x34 because this type has a single address, and the secondary-register
// slots are null for the same reason. Of the selectable tables, only this one fills
// GetBatteryCapacity.
const PMIC_OPS gPmicType5Ops = {
    .I2cBus = kPmicI2cBus,
    .SecondaryAddress = PMIC5_I2C_ADDRESS,
    .PrimaryAddress = PMIC5_I2C_ADDRESS,
    .Reserved = 0,
    .PmicType = kPmicType5,
    .ReadRegister = ReadRegister,
    .WriteRegister = WriteRegister,
    .ReadSecondaryRegister = nullptr,
    .WriteSecondaryRegister = nullptr,
    .Probe = Probe,
    .GetIdentity = GetIdentity,
    .ApplyRegisterSetA = ApplyRegisterSetA,
    .ConfigureGpios = ConfigureGpios,
    .ApplyRegisterSetB = ApplyRegisterSetB,
    .ApplyRegisterSetC = nullptr,
    .ApplyBoardSettings = ApplyBoardSettings,
    .GetPowerEvents = GetPowerEvents,
    .GetOtherEvents = GetOtherEvents,
    .GetStatusFlags = GetStatusFlags,
    .TestStatusA = TestStatusA,
    .TestStatusB = nullptr,
    .TestStatusC = TestStatusC,
    .ClearOtherEvents = ClearOtherEvents,
    .ClearPowerEvents = ClearPowerEvents,
    .GetBatteryVoltage = GetBatteryVoltage,
    .TestStatusD = TestStatusD,
    .SaveSetting = SaveSetting,
    .RestoreSetting = RestoreSetting,
    .GetBatteryCapacity = GetBatteryCapacity,
    .PreMemorySetup = PreMemorySetup,
};
