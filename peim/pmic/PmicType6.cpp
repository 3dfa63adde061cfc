// PMIC type 6 at 0x5E on bus 4: identification register, battery-voltage converter,
// events and status. Every access holds the bus semaphore.

#include "pmic/PmicAccess.h"

namespace {

constexpr uint8_t kAddress = 0x5E;

constexpr uint8_t kIdentification = 0x00;  // bits 7..6 identity (11), bits 5..3 revision
constexpr uint8_t kStatus = 0x03;
constexpr uint8_t kEvents = 0x12;  // bits 2..0 power events, bits 7..5 other events
constexpr uint8_t kPreMemoryControl = 0x27;
constexpr uint8_t kConversionControl = 0x50;  // bit 0 set while a conversion runs
constexpr uint8_t kBatteryVoltageHigh = 0x54;  // bits 9..8 of the result
constexpr uint8_t kBatteryVoltageLow = 0x55;

constexpr uint8_t kStartConversion = 0xA1;
constexpr uint8_t kClearPowerEvents = 0x1F;  // ones to the power-event bits only
constexpr uint8_t kClearOtherEvents = 0xE0;  // ones to the other-event bits only
constexpr uint8_t kPreMemoryValue = 0x59;
// A conversion takes a few register polls; one that has not ended after this many
// never will, and the voltage then reads as 0.
constexpr uint32_t kConversionPolls = 1000;

const PMIC_TABLE_ACCESS kAccess = {kAddress, true};

const PMIC_REGISTER_SETTING kRegisterSetB[] = {{0x02, kPmicSetField, 0xFF, 0xC0}};
const PMIC_REGISTER_SETTING kBoardSettings[] = {
    {0x10, kPmicSetField, 0x0C, 0x0C}, {0x2B, kPmicSetField, 0xFF, 0x0A}, {0x4E, kPmicSetField, 0xFF, 0x1D},
    {0x4C, kPmicSetField, 0xFF, 0x1D}, {0x48, kPmicSetField, 0xFF, 0x1D}, {0x47, kPmicSetField, 0xFF, 0x1D},
    {0x49, kPmicSetField, 0xFF, 0x2F}, {0x4A, kPmicSetField, 0xFF, 0x59}, {0x4B, kPmicSetField, 0xFF, 0x59},
    {0x4D, kPmicSetField, 0xFF, 0x1D}, {0x45, kPmicSetField, 0xFF, 0x0D},
};

uint8_t Read(uint8_t Register) { return ReadPmicByteShared(kAddress, Register); }
EFI_STATUS Write(uint8_t Register, uint8_t Value) { return WritePmicByteShared(kAddress, Register, Value); }

uint8_t EFIAPI ReadRegister(uint8_t Register) { return Read(Register); }
EFI_STATUS EFIAPI WriteRegister(uint8_t Register, uint8_t Value) { return Write(Register, Value); }

// Identity bits 7..6 must be 11 and revision bits 5..3 000 or 001; a failed read
// (0xFF) has revision 111 and is rejected.
uint8_t EFIAPI Probe() {
  uint8_t Value = Read(kIdentification);
  uint8_t Revision = Value & 0x38;
  return (Value & 0xC0) == 0xC0 && (Revision == 0x00 || Revision == 0x08) ? 1 : 0;
}

EFI_STATUS EFIAPI GetIdentity(uint8_t* Identity, uint8_t* Revision) {
  uint8_t Value = Read(kIdentification);
  *Identity = Value >> 6;
  *Revision = (Value >> 3) & 0x07;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ApplyRegisterSetB() { return ApplyRegisterTable(&kAccess, kRegisterSetB, EntryCount(kRegisterSetB)); }
EFI_STATUS EFIAPI ApplyBoardSettings() {
  return ApplyRegisterTable(&kAccess, kBoardSettings, EntryCount(kBoardSettings));
}

EFI_STATUS EFIAPI GetPowerEvents(uint32_t* Flags) { return ReportPowerEvents(kAddress, kEvents, Flags); }

EFI_STATUS EFIAPI GetOtherEvents(uint32_t* Flags) { return ReportOtherEvents(kAddress, kEvents, Flags); }

// Bit 4 reports 4, bit 5 reports 1.
EFI_STATUS EFIAPI GetStatusFlags(uint32_t* Flags) {
  if (Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t Status = Read(kStatus);
  *Flags = (Bit(Status, 4) != 0 ? kPmicFlag4 : 0) | (Bit(Status, 5) != 0 ? kPmicFlag1 : 0);
  return EFI_SUCCESS;
}

uint8_t EFIAPI TestStatusC() { return Bit(Read(kStatus), 5); }
uint8_t EFIAPI TestStatusD() { return Bit(Read(kStatus), 0) == 0 ? 1 : 0; }

EFI_STATUS EFIAPI ClearOtherEvents() {
  Write(kEvents, kClearOtherEvents);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearPowerEvents() {
  Write(kEvents, kClearPowerEvents);
  return EFI_SUCCESS;
}

// A 10-bit converter result, full scale about 4.79 V.
uint16_t EFIAPI GetBatteryVoltage() {
  if (EFI_ERROR(Write(kConversionControl, kStartConversion))) {
    return 0;
  }
  uint32_t Polls = 0;
  while ((Read(kConversionControl) & 0x01) != 0) {
    if (++Polls == kConversionPolls) {
      return 0;
    }
  }
  // High byte first, in its own statement: the operands of one expression may be
  // evaluated in either order.
  uint32_t High = Read(kBatteryVoltageHigh) & 0x03u;
  uint32_t Raw = High * 256u + Read(kBatteryVoltageLow);
  return static_cast<uint16_t>(Raw * 4687 / 1000);
}

EFI_STATUS EFIAPI PreMemorySetup() {
  bool Taken = WriteUntilReadBack(kAddress, kPreMemoryControl, kPreMemoryValue, 0x7F, true);
  return Taken ? EFI_SUCCESS : EFI_NO_RESPONSE;
}

}  // namespace

const PMIC_OPS gPmicType6Ops = {
    .I2cBus = kPmicI2cBus,
    .SecondaryAddress = kAddress,
    .PrimaryAddress = kAddress,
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
