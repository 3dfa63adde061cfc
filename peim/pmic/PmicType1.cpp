// PMIC type 1 on bus 4 at two addresses: 0x6E carries identification, events,
// status, the battery-voltage converter, GPIO and regulator settings; 0x5E takes a
// few settings. Three variants, told apart by the identity register: 0x00, 0x2B and
// 0x1F. Its accesses do not take the bus semaphore, except in the probe.

#include "Delay.h"
#include "Sideband.h"
#include "pmic/PmicAccess.h"

namespace {

constexpr uint8_t kPrimaryAddress = 0x6E;
constexpr uint8_t kSecondaryAddress = 0x5E;

constexpr uint8_t kIdentity = 0x00;
constexpr uint8_t kRevision = 0x01;
constexpr uint8_t kStatusFlags = 0x03;
constexpr uint8_t kStatusBits = 0x1E;
constexpr uint8_t kOtherEventsHigh = 0x20;
constexpr uint8_t kOtherEventsLow = 0x21;
constexpr uint8_t kPowerEvents = 0x22;
constexpr uint8_t kRegulatorControl = 0x23;
constexpr uint8_t kSavedSetting = 0x26;
constexpr uint8_t kStatusD = 0x27;
constexpr uint8_t kPreMemoryRetry = 0x5F;
constexpr uint8_t kConversionControl = 0x72;  // writing bit 0 starts a conversion; it clears at the end
constexpr uint8_t kBatteryVoltageHigh = 0x80;  // bits 9..8 of the result
constexpr uint8_t kBatteryVoltageLow = 0x81;
constexpr uint8_t kPreMemoryControl = 0xF5;
constexpr uint8_t kSecondaryUnlock = 0xFC;
constexpr uint8_t kSecondaryTrim = 0xF9;
constexpr uint8_t kSecondaryUnlockSequence[] = {0x59, 0x63, 0xFF};

constexpr uint8_t kIdentityA = 0x00;
constexpr uint8_t kIdentityB = 0x2B;
constexpr uint8_t kIdentityC = 0x1F;
constexpr uint8_t kTrimmedRevision = 0xB1;  // identity C from this revision on takes the trim
// See the type-6 converter: a conversion that has not ended after this many polls
// never will, and the voltage then reads as 0.
constexpr uint32_t kConversionPolls = 1000;

// Port-0x04 register 0x06: bits 27..26 set once the board settings are made.
constexpr uint32_t kModeRegister = 0x06;
constexpr uint32_t kModeBoardSettings = 0x0C000000;

const PMIC_TABLE_ACCESS kAccess = {kPrimaryAddress, false};

// Regulator settings of identities 0x00 and 0x2B.
const PMIC_REGISTER_SETTING kRegisterSetA1[] = {
    {0x94, kPmicSetField, 0xFF, 0x4C}, {0x95, kPmicSetField, 0xFF, 0x00}, {0x96, kPmicSetField, 0xFF, 0x4C},
    {0x97, kPmicSetField, 0xFF, 0x00}, {0x99, kPmicSetField, 0xFF, 0x4C}, {0x9A, kPmicSetField, 0xFF, 0x00},
    {0x9B, kPmicSetField, 0xFF, 0x4C}, {0x9C, kPmicSetField, 0xFF, 0x00}, {0x9E, kPmicSetField, 0xFF, 0xCD},
    {0x9F, kPmicSetField, 0xFF, 0x08}, {0xA0, kPmicSetField, 0xFF, 0x4C}, {0xA1, kPmicSetField, 0xFF, 0x00},
    {0x90, kPmicSetField, 0xFF, 0x3F},
};

// Regulator settings of identity 0x1F.
const PMIC_REGISTER_SETTING kRegisterSetA2[] = {
    {0x94, kPmicSetField, 0xFF, 0x4C}, {0x95, kPmicSetField, 0xFF, 0x00}, {0x96, kPmicSetField, 0xFF, 0x4C},
    {0x97, kPmicSetField, 0xFF, 0x00}, {0x98, kPmicSetField, 0xFF, 0x46}, {0x99, kPmicSetField, 0xFF, 0x4C},
    {0x9A, kPmicSetField, 0xFF, 0x00}, {0x9B, kPmicSetField, 0xFF, 0x4C}, {0x9C, kPmicSetField, 0xFF, 0x00},
    {0x9D, kPmicSetField, 0xFF, 0x46}, {0x9E, kPmicSetField, 0xFF, 0xCD}, {0x9F, kPmicSetField, 0xFF, 0x08},
    {0xA0, kPmicSetField, 0xFF, 0x4C}, {0xA1, kPmicSetField, 0xFF, 0x00}, {0xA2, kPmicSetField, 0xFF, 0x46},
    {0xA3, kPmicSetField, 0xFF, 0x3D}, {0xA4, kPmicSetField, 0xFF, 0x97}, {0xA5, kPmicSetField, 0xFF, 0x3D},
    {0xA6, kPmicSetField, 0xFF, 0xCA}, {0xA7, kPmicSetField, 0xFF, 0x6A}, {0xA8, kPmicSetField, 0xFF, 0xF0},
    {0xA9, kPmicSetField, 0xFF, 0x3D}, {0xAA, kPmicSetField, 0xFF, 0x97}, {0xAB, kPmicSetField, 0xFF, 0x3D},
    {0xAC, kPmicSetField, 0xFF, 0xCA}, {0xAD, kPmicSetField, 0xFF, 0x6A}, {0xAE, kPmicSetField, 0xFF, 0xF0},
    {0xAF, kPmicSetField, 0xFF, 0xFE}, {0xB0, kPmicSetField, 0xFF, 0x17}, {0xB1, kPmicSetField, 0xFF, 0x7E},
    {0xB2, kPmicSetField, 0xFF, 0x2A}, {0xB3, kPmicSetField, 0xFF, 0xFF}, {0x90, kPmicSetField, 0xFF, 0x27},
    {0x8E, kPmicSetField, 0xFF, 0x0B},
};

const PMIC_REGISTER_SETTING kRegisterSetB[] = {
    {0x19, kPmicSetField, 0xFF, 0xFF}, {0x1A, kPmicSetField, 0xFF, 0xFF}, {0x1B, kPmicSetField, 0xFF, 0xFF},
    {0x1C, kPmicSetField, 0xFF, 0xFF}, {0x15, kPmicSetField, 0xFF, 0xFF}, {0x16, kPmicSetField, 0x1F, 0x1F},
    {0x17, kPmicClearBits, 0x01, 0x01}, {0x18, kPmicClearBits, 0x01, 0x01}, {0x0F, kPmicClearBits, 0x07, 0x07},
    {0x10, kPmicClearBits, 0x07, 0x07}, {0x0E, kPmicSetField, 0x7F, 0x39}, {0x11, kPmicSetField, 0xFF, 0xFF},
    {0x12, kPmicSetField, 0x0F, 0x0F}, {0x13, kPmicSetField, 0x3F, 0x3F}, {0x0B, kPmicSetField, 0xFF, 0xFF},
    {0x0C, kPmicSetField, 0xFF, 0xFF},
};

// The entries with mask 0 write nothing.
const PMIC_REGISTER_SETTING kRegisterSetC[] = {
    {0xB4, kPmicClearBits, 0x08, 0x08}, {0xB5, kPmicClearBits, 0x08, 0x08}, {0xB6, kPmicClearBits, 0x08, 0x08},
    {0xB7, kPmicSetField, 0x00, 0x00},  {0xB8, kPmicSetField, 0x00, 0x00},  {0xB9, kPmicSetField, 0x00, 0x00},
    {0xBA, kPmicSetField, 0x00, 0x00},  {0x14, kPmicSetField, 0x07, 0x07},
};

const PMIC_REGISTER_SETTING kBoardSettings[] = {
    {0x5D, kPmicSetField, 0x03, 0x03}, {0x66, kPmicSetField, 0x03, 0x03}, {0x6C, kPmicSetField, 0x03, 0x03},
    {0x6D, kPmicSetField, 0x03, 0x03}, {0x2E, kPmicSetField, 0xFF, 0x21}, {0x26, kPmicSetField, 0xFF, 0x2F},
    {0x0B, kPmicSetField, 0xFF, 0xFF}, {0x0C, kPmicSetField, 0xFF, 0xFF}, {0x23, kPmicSetField, 0xFF, 0xCB},
    {0x24, kPmicSetField, 0xFF, 0x99}, {0x1C, kPmicSetField, 0xFF, 0xFE},
};

// Each pin has two control registers: the first keeps bit 7 and takes bits 6..0, the
// second keeps bits 7..5 and takes bits 4..0.
struct GPIO_SETTING {
  uint8_t Control1;
  uint8_t Value1;
  uint8_t Control2;
  uint8_t Value2;
};

const GPIO_SETTING kGpioSettings[] = {
    {0x2B, 0x1E, 0x33, 0x0E},  // GPIO0P0
    {0x2C, 0x1E, 0x34, 0x0E},  // GPIO0P1
    {0x32, 0x1E, 0x3A, 0x0E},  // GPIO0P7
    {0x3B, 0x5E, 0x43, 0x0E},  // GPIO1P0
};

uint8_t Read(uint8_t Register) { return ReadPmicByte(kPrimaryAddress, Register); }
EFI_STATUS Write(uint8_t Register, uint8_t Value) { return WritePmicByte(kPrimaryAddress, Register, Value); }

uint8_t EFIAPI ReadRegister(uint8_t Register) { return Read(Register); }
EFI_STATUS EFIAPI WriteRegister(uint8_t Register, uint8_t Value) { return Write(Register, Value); }
uint8_t EFIAPI ReadSecondaryRegister(uint8_t Register) { return ReadPmicByte(kSecondaryAddress, Register); }
EFI_STATUS EFIAPI WriteSecondaryRegister(uint8_t Register, uint8_t Value) {
  return WritePmicByte(kSecondaryAddress, Register, Value);
}

uint8_t EFIAPI Probe() {
  AcquirePmicBus();
  uint8_t Identity = Read(kIdentity);
  ReleasePmicBus();
  return Identity == kIdentityA || Identity == kIdentityB || Identity == kIdentityC ? 1 : 0;
}

EFI_STATUS EFIAPI GetIdentity(uint8_t* Identity, uint8_t* Revision) {
  *Identity = Read(kIdentity);
  *Revision = Read(kRevision);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ApplyRegisterSetA() {
  uint8_t Identity = 0;
  uint8_t Revision = 0;
  if (EFI_ERROR(PmicGetIdentity(&Identity, &Revision))) {
    Identity = 0;
  }
  if (Identity == kIdentityA || Identity == kIdentityB) {
    ApplyRegisterTable(&kAccess, kRegisterSetA1, EntryCount(kRegisterSetA1));
  } else if (Identity == kIdentityC) {
    ApplyRegisterTable(&kAccess, kRegisterSetA2, EntryCount(kRegisterSetA2));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigureGpios(void*) {
  for (const GPIO_SETTING& Pin : kGpioSettings) {
    Write(Pin.Control1, static_cast<uint8_t>((Read(Pin.Control1) & 0x80) | (Pin.Value1 & 0x7F)));
    Write(Pin.Control2, static_cast<uint8_t>((Read(Pin.Control2) & 0xE0) | (Pin.Value2 & 0x1F)));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ApplyRegisterSetB() { return ApplyRegisterTable(&kAccess, kRegisterSetB, EntryCount(kRegisterSetB)); }
EFI_STATUS EFIAPI ApplyRegisterSetC() { return ApplyRegisterTable(&kAccess, kRegisterSetC, EntryCount(kRegisterSetC)); }

EFI_STATUS EFIAPI ApplyBoardSettings() {
  ApplyRegisterTable(&kAccess, kBoardSettings, EntryCount(kBoardSettings));

  uint8_t Identity = 0;
  uint8_t Revision = 0;
  GetIdentity(&Identity, &Revision);
  // Identities 0x00 and 0x2B take another regulator value than the table's 0xCB.
  if (Identity == kIdentityA || Identity == kIdentityB) {
    Write(kRegulatorControl, 0xC7);
  }

  GetIdentity(&Identity, &Revision);
  uint8_t SecondaryRegister = Identity == kIdentityB ? 0xE0 : 0xDC;
  WriteSecondaryRegister(SecondaryRegister, 0x0C);
  ReadSecondaryRegister(SecondaryRegister);

  if (Identity == kIdentityC && Revision >= kTrimmedRevision) {
    WriteSecondaryRegister(kSecondaryTrim, 0xAD);
    WriteSecondaryRegister(kSecondaryTrim, 0xEB);
    DelayMicroseconds(100);
  }

  SidebandAndThenOr32(kSidebandRegisterRead, kSidebandRegisterWrite, kSidebandPort04, kModeRegister,
                      kSidebandAllBytes, 0xFFFFFFFF, kModeBoardSettings);
  // The read-back belongs to the sequence; its value is not used.
  SidebandRead32(kSidebandRegisterRead, kSidebandPort04, kModeRegister, kSidebandAllBytes);
  return EFI_SUCCESS;
}

// The register is read before the pointer is checked.
EFI_STATUS EFIAPI GetPowerEvents(uint32_t* Flags) {
  uint8_t Events = Read(kPowerEvents);
  if (Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Flags = Events & 0x0F;
  return EFI_SUCCESS;
}

// Bits 6..1 of 0x20 become 0x4000..0x200, bits 2..0 of 0x21 become 4, 2, 1.
EFI_STATUS EFIAPI GetOtherEvents(uint32_t* Flags) {
  if (Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t High = Read(kOtherEventsHigh) & 0x7Eu;
  uint32_t Low = Read(kOtherEventsLow) & 0x07u;
  *Flags = (High << 8) | Low;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetStatusFlags(uint32_t* Flags) {
  uint8_t Status = Read(kStatusFlags);
  if (Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Flags = Status & 0x07;
  return EFI_SUCCESS;
}

uint8_t EFIAPI TestStatusA() { return Bit(Read(kStatusBits), 2); }
uint8_t EFIAPI TestStatusB() { return Bit(Read(kStatusBits), 1); }
uint8_t EFIAPI TestStatusC() { return Bit(Read(kStatusBits), 0); }

EFI_STATUS EFIAPI ClearOtherEvents() {
  Write(kOtherEventsHigh, 0xFF);
  Write(kOtherEventsLow, 0xFF);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearPowerEvents() {
  Write(kPowerEvents, 0xFF);
  return EFI_SUCCESS;
}

// A 10-bit converter result, full scale 5000 mV.
uint16_t EFIAPI GetBatteryVoltage() {
  Write(kConversionControl, Read(kConversionControl) | 0x01);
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
  return static_cast<uint16_t>(Raw * 5000 / 1023);
}

uint8_t EFIAPI TestStatusD() { return Bit(Read(kStatusD), 5) == 0 ? 1 : 0; }

EFI_STATUS EFIAPI SaveSetting(uint8_t* Saved) {
  uint8_t Setting = Read(kSavedSetting);
  *Saved = Setting & 0x0F;
  return Write(kSavedSetting, Setting & 0xF0);
}

EFI_STATUS EFIAPI RestoreSetting(uint8_t Saved) {
  return Write(kSavedSetting, static_cast<uint8_t>((Read(kSavedSetting) & 0xF0) | (Saved & 0x0F)));
}

// Only identity 0x1F needs settings before memory initialization: an unlock sequence
// on the secondary address, then a value the PMIC is asked to keep until it reads back.
EFI_STATUS EFIAPI PreMemorySetup() {
  if (GetPmicOps()->PmicType != kPmicType1) {
    return EFI_UNSUPPORTED;
  }
  uint8_t Identity = 0;
  uint8_t Revision = 0;
  GetIdentity(&Identity, &Revision);
  if (Identity != kIdentityC) {
    return EFI_SUCCESS;
  }
  for (uint8_t Step : kSecondaryUnlockSequence) {
    WriteSecondaryRegister(kSecondaryUnlock, Step);
    DelayMicroseconds(50);
  }
  Write(kPreMemoryControl, 0x50);
  DelayMicroseconds(50);
  WriteUntilReadBack(kPrimaryAddress, kPreMemoryRetry, 0x80, 0xFF, false);
  return EFI_SUCCESS;
}

}  // namespace

const PMIC_OPS gPmicType1Ops = {
    .I2cBus = kPmicI2cBus,
    .SecondaryAddress = kSecondaryAddress,
    .PrimaryAddress = kPrimaryAddress,
    .Reserved = 0,
    .PmicType = kPmicType1,
    .ReadRegister = ReadRegister,
    .WriteRegister = WriteRegister,
    .ReadSecondaryRegister = ReadSecondaryRegister,
    .WriteSecondaryRegister = WriteSecondaryRegister,
    .Probe = Probe,
    .GetIdentity = GetIdentity,
    .ApplyRegisterSetA = ApplyRegisterSetA,
    .ConfigureGpios = ConfigureGpios,
    .ApplyRegisterSetB = ApplyRegisterSetB,
    .ApplyRegisterSetC = ApplyRegisterSetC,
    .ApplyBoardSettings = ApplyBoardSettings,
    .GetPowerEvents = GetPowerEvents,
    .GetOtherEvents = GetOtherEvents,
    .GetStatusFlags = GetStatusFlags,
    .TestStatusA = TestStatusA,
    .TestStatusB = TestStatusB,
    .TestStatusC = TestStatusC,
    .ClearOtherEvents = ClearOtherEvents,
    .ClearPowerEvents = ClearPowerEvents,
    .GetBatteryVoltage = GetBatteryVoltage,
    .TestStatusD = TestStatusD,
    .SaveSetting = SaveSetting,
    .RestoreSetting = RestoreSetting,
    .GetBatteryCapacity = nullptr,
    .PreMemorySetup = PreMemorySetup,
};
