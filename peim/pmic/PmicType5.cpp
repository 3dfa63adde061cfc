// PMIC type 5 at 0x34 on bus 4: built-in charger, battery-voltage converter and
// fuel gauge. Every access holds the bus semaphore.

#include "pmic/PmicAccess.h"

namespace {

constexpr uint8_t kAddress = 0x34;

constexpr uint8_t kStatus0 = 0x00;
constexpr uint8_t kStatus1 = 0x01;
constexpr uint8_t kEvents = 0x02;  // bits 2..0 power events, bits 7..5 other events
constexpr uint8_t kIdentification = 0x03;  // bits 7..6 and 3..0 the type, 5..4 the revision
constexpr uint8_t kPreMemoryControl = 0x24;
constexpr uint8_t kChargeSetting = 0x36;
constexpr uint8_t kStatusA = 0x48;
constexpr uint8_t kStatusB = 0x49;
constexpr uint8_t kStatusC = 0x4C;
constexpr uint8_t kBatteryVoltageHigh = 0x78;  // bits 11..4 of the converter result
constexpr uint8_t kBatteryVoltageLow = 0x79;   // bits 3..0 in bits 7..4
constexpr uint8_t kBatteryVoltageAltHigh = 0xA0;
constexpr uint8_t kBatteryVoltageAltLow = 0xA1;
constexpr uint8_t kChargeControl = 0x8F;
constexpr uint8_t kFuelGauge = 0xB9;  // bit 7 valid, bits 6..0 charge level

constexpr uint8_t kIdentificationMask = 0xCF;
constexpr uint8_t kIdentificationValue = 0x41;
constexpr uint8_t kFuelGaugeValid = 0x80;
constexpr uint8_t kChargeHold = 0x08;  // bit 3 of kChargeSetting and kChargeControl
constexpr uint8_t kPreMemoryValue = 0x2C;

const PMIC_TABLE_ACCESS kAccess = {kAddress, true};

const PMIC_REGISTER_SETTING kRegisterSetA[] = {{0x8F, kPmicSetField, 0x04, 0x04}};
const PMIC_REGISTER_SETTING kGpioSettings[] = {{0x92, kPmicSetField, 0x07, 0x03}};
const PMIC_REGISTER_SETTING kRegisterSetB[] = {{0x8F, kPmicSetField, 0x04, 0x04}};
// Register 0x13 appears twice: each entry reads it afresh and sets its own bit.
const PMIC_REGISTER_SETTING kBoardSettings[] = {
    {0x37, kPmicSetField, 0x07, 0x00}, {0x38, kPmicSetField, 0xFF, 0xFF}, {0x39, kPmicSetField, 0xFF, 0x01},
    {0x3C, kPmicSetField, 0xFF, 0xFF}, {0x3D, kPmicSetField, 0xFF, 0x01}, {0x28, kPmicSetField, 0x1F, 0x16},
    {0x1A, kPmicSetField, 0x1F, 0x16}, {0x17, kPmicSetField, 0xFF, 0x1A}, {0x12, kPmicSetField, 0xFF, 0x3A},
    {0x13, kPmicSetBits, 0x20, 0x20},  {0x29, kPmicSetField, 0x1F, 0x1F}, {0x13, kPmicSetField, 0x40, 0x40},
};

uint8_t Read(uint8_t Register) { return ReadPmicByteShared(kAddress, Register); }
EFI_STATUS Write(uint8_t Register, uint8_t Value) { return WritePmicByteShared(kAddress, Register, Value); }

uint8_t EFIAPI ReadRegister(uint8_t Register) { return Read(Register); }
EFI_STATUS EFIAPI WriteRegister(uint8_t Register, uint8_t Value) { return Write(Register, Value); }

uint8_t EFIAPI Probe() { return (Read(kIdentification) & kIdentificationMask) == kIdentificationValue ? 1 : 0; }

EFI_STATUS EFIAPI GetIdentity(uint8_t* Identity, uint8_t* Revision) {
  *Identity = Read(kIdentification) & kIdentificationMask;
  *Revision = (Read(kIdentification) >> 4) & 0x03;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ApplyRegisterSetA() { return ApplyRegisterTable(&kAccess, kRegisterSetA, EntryCount(kRegisterSetA)); }
EFI_STATUS EFIAPI ConfigureGpios(void*) { return ApplyRegisterTable(&kAccess, kGpioSettings, EntryCount(kGpioSettings)); }
EFI_STATUS EFIAPI ApplyRegisterSetB() { return ApplyRegisterTable(&kAccess, kRegisterSetB, EntryCount(kRegisterSetB)); }
EFI_STATUS EFIAPI ApplyBoardSettings() {
  return ApplyRegisterTable(&kAccess, kBoardSettings, EntryCount(kBoardSettings));
}

EFI_STATUS EFIAPI GetPowerEvents(uint32_t* Flags) { return ReportPowerEvents(kAddress, kEvents, Flags); }

EFI_STATUS EFIAPI GetOtherEvents(uint32_t* Flags) { return ReportOtherEvents(kAddress, kEvents, Flags); }

EFI_STATUS EFIAPI GetStatusFlags(uint32_t* Flags) {
  if (Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t A = Read(kStatusA);
  uint8_t B = Read(kStatusB);
  *Flags = ((A & 0x1C) != 0 ? kPmicFlag1 : 0) | (Bit(B, 7) != 0 ? kPmicFlag4 : 0);
  return EFI_SUCCESS;
}

uint8_t EFIAPI TestStatusA() { return Bit(Read(kStatus1), 5); }
uint8_t EFIAPI TestStatusC() { return Bit(Read(kStatus0), 5); }

EFI_STATUS EFIAPI ClearOtherEvents() { return EFI_SUCCESS; }

// The register is written back with the other-event bits 7..5 cleared.
EFI_STATUS EFIAPI ClearPowerEvents() {
  Write(kEvents, Read(kEvents) & 0x1F);
  return EFI_SUCCESS;
}

// A 12-bit converter result in 1.1 mV steps; a result of 0 falls back to the
// second register pair.
uint16_t EFIAPI GetBatteryVoltage() {
  uint32_t Low = Read(kBatteryVoltageLow) >> 4;
  uint32_t Raw = Read(kBatteryVoltageHigh) * 16u + Low;
  if (Raw == 0) {
    Low = Read(kBatteryVoltageAltLow) >> 4;
    Raw = Read(kBatteryVoltageAltHigh) * 16u + Low;
  }
  return static_cast<uint16_t>(Raw * 11 / 10);
}

uint8_t EFIAPI TestStatusD() {
  uint8_t A = Read(kStatusC) & 0x60;
  uint8_t Events = Read(kEvents);
  if (Bit(Events, 0) != 0) {
    return A == 0x20 || A == 0x00 ? 1 : 0;
  }
  return A == 0x20 ? 1 : 0;
}

EFI_STATUS EFIAPI SaveSetting(uint8_t* Saved) {
  uint8_t Setting = Read(kChargeSetting);
  *Saved = Setting & 0x03;
  EFI_STATUS Status = Write(kChargeSetting, Setting & static_cast<uint8_t>(~kChargeHold));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Write(kChargeControl, Read(kChargeControl) & static_cast<uint8_t>(~kChargeHold));
}

EFI_STATUS EFIAPI RestoreSetting(uint8_t Saved) {
  EFI_STATUS Status = Write(kChargeSetting, static_cast<uint8_t>((Read(kChargeSetting) & 0xFC) | (Saved & 0x03)));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Write(kChargeSetting, Read(kChargeSetting) | kChargeHold);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Write(kChargeControl, Read(kChargeControl) | kChargeHold);
}

uint8_t EFIAPI GetBatteryCapacity() {
  uint8_t Gauge = Read(kFuelGauge);
  if (Gauge == 0xFF || (Gauge & kFuelGaugeValid) == 0) {
    return 0xFF;
  }
  return Gauge & 0x7F;
}

// The value counts as taken when bits 6..0 read back; bit 7 is the PMIC's own.
EFI_STATUS EFIAPI PreMemorySetup() {
  bool Taken = WriteUntilReadBack(kAddress, kPreMemoryControl, kPreMemoryValue, 0x7F, true);
  return Taken ? EFI_SUCCESS : EFI_NO_RESPONSE;
}

}  // namespace

const PMIC_OPS gPmicType5Ops = {
    .I2cBus = kPmicI2cBus,
    .SecondaryAddress = kAddress,
    .PrimaryAddress = kAddress,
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
