// PMIC type 1 on bus 4 at two addresses: 0x6E carries identification, events,
// status, the battery-voltage converter, GPIO and regulator settings; 0x5E takes a
// few settings. Three variants, told apart by the identity register: 0x00, 0x2B and
// 0x1F. Its accesses do not take the bus semaphore, except in the probe.

#include "Delay.h"
#include "Sideband.h"
#include "pmic/PmicAccess.h"
#include "regs/Host.h"
#include "regs/MessageBus.h"
#include "regs/Pmic1.h"

namespace {

// Written in turn to the secondary's unlock register.
constexpr uint8_t kSecondaryUnlockSequence[] = {0x59, 0x63, 0xFF};
// See the type-6 converter: a conversion that has not ended after this many polls
// never will, and the voltage then reads as 0.
constexpr uint32_t kConversionPolls = 1000;

// False means the walker leaves the bus semaphore alone for tables at 0x6E, in line with Read and
// Write below. Settings at the secondary address 0x5E have no table and are written one at a time.
const PMIC_TABLE_ACCESS kAccess = {PMIC1_I2C_ADDRESS, false};

// Regulator settings of identities 0x00 and 0x2B.
const PMIC_REGISTER_SETTING kRegisterSetA1[] = {
    {PMIC1_REG_94, kPmicSetField, 0xFF, 0x4C}, {PMIC1_REG_95, kPmicSetField, 0xFF, 0x00},
    {PMIC1_REG_96, kPmicSetField, 0xFF, 0x4C}, {PMIC1_REG_97, kPmicSetField, 0xFF, 0x00},
    {PMIC1_REG_99, kPmicSetField, 0xFF, 0x4C}, {PMIC1_REG_9A, kPmicSetField, 0xFF, 0x00},
    {PMIC1_REG_9B, kPmicSetField, 0xFF, 0x4C}, {PMIC1_REG_9C, kPmicSetField, 0xFF, 0x00},
    {PMIC1_REG_9E, kPmicSetField, 0xFF, 0xCD}, {PMIC1_REG_9F, kPmicSetField, 0xFF, 0x08},
    {PMIC1_REG_A0, kPmicSetField, 0xFF, 0x4C}, {PMIC1_REG_A1, kPmicSetField, 0xFF, 0x00},
    {PMIC1_REG_90, kPmicSetField, 0xFF, 0x3F},
};

// Regulator settings of identity 0x1F.
const PMIC_REGISTER_SETTING kRegisterSetA2[] = {
    {PMIC1_REG_94, kPmicSetField, 0xFF, 0x4C}, {PMIC1_REG_95, kPmicSetField, 0xFF, 0x00},
    {PMIC1_REG_96, kPmicSetField, 0xFF, 0x4C}, {PMIC1_REG_97, kPmicSetField, 0xFF, 0x00},
    {PMIC1_REG_98, kPmicSetField, 0xFF, 0x46}, {PMIC1_REG_99, kPmicSetField, 0xFF, 0x4C},
    {PMIC1_REG_9A, kPmicSetField, 0xFF, 0x00}, {PMIC1_REG_9B, kPmicSetField, 0xFF, 0x4C},
    {PMIC1_REG_9C, kPmicSetField, 0xFF, 0x00}, {PMIC1_REG_9D, kPmicSetField, 0xFF, 0x46},
    {PMIC1_REG_9E, kPmicSetField, 0xFF, 0xCD}, {PMIC1_REG_9F, kPmicSetField, 0xFF, 0x08},
    {PMIC1_REG_A0, kPmicSetField, 0xFF, 0x4C}, {PMIC1_REG_A1, kPmicSetField, 0xFF, 0x00},
    {PMIC1_REG_A2, kPmicSetField, 0xFF, 0x46}, {PMIC1_REG_A3, kPmicSetField, 0xFF, 0x3D},
    {PMIC1_REG_A4, kPmicSetField, 0xFF, 0x97}, {PMIC1_REG_A5, kPmicSetField, 0xFF, 0x3D},
    {PMIC1_REG_A6, kPmicSetField, 0xFF, 0xCA}, {PMIC1_REG_A7, kPmicSetField, 0xFF, 0x6A},
    {PMIC1_REG_A8, kPmicSetField, 0xFF, 0xF0}, {PMIC1_REG_A9, kPmicSetField, 0xFF, 0x3D},
    {PMIC1_REG_AA, kPmicSetField, 0xFF, 0x97}, {PMIC1_REG_AB, kPmicSetField, 0xFF, 0x3D},
    {PMIC1_REG_AC, kPmicSetField, 0xFF, 0xCA}, {PMIC1_REG_AD, kPmicSetField, 0xFF, 0x6A},
    {PMIC1_REG_AE, kPmicSetField, 0xFF, 0xF0}, {PMIC1_REG_AF, kPmicSetField, 0xFF, 0xFE},
    {PMIC1_REG_B0, kPmicSetField, 0xFF, 0x17}, {PMIC1_REG_B1, kPmicSetField, 0xFF, 0x7E},
    {PMIC1_REG_B2, kPmicSetField, 0xFF, 0x2A}, {PMIC1_REG_B3, kPmicSetField, 0xFF, 0xFF},
    {PMIC1_REG_90, kPmicSetField, 0xFF, 0x27}, {PMIC1_REG_8E, kPmicSetField, 0xFF, 0x0B},
};

// Set entries replace just the bits in their mask: REG_0E holding 0x80 becomes (0x80 & ~0x7F) |
// 0x39 = 0xB9. Clear entries use the mask alone, so their value column has no effect. REG_1C gets
// 0xFF here but 0xFE from kBoardSettings, so whichever table is applied last decides its bit 0.
const PMIC_REGISTER_SETTING kRegisterSetB[] = {
    {PMIC1_REG_19, kPmicSetField, 0xFF, 0xFF},  {PMIC1_REG_1A, kPmicSetField, 0xFF, 0xFF},
    {PMIC1_REG_1B, kPmicSetField, 0xFF, 0xFF},  {PMIC1_REG_1C, kPmicSetField, 0xFF, 0xFF},
    {PMIC1_REG_15, kPmicSetField, 0xFF, 0xFF},  {PMIC1_REG_16, kPmicSetField, 0x1F, 0x1F},
    {PMIC1_REG_17, kPmicClearBits, 0x01, 0x01}, {PMIC1_REG_18, kPmicClearBits, 0x01, 0x01},
    {PMIC1_REG_0F, kPmicClearBits, 0x07, 0x07}, {PMIC1_REG_10, kPmicClearBits, 0x07, 0x07},
    {PMIC1_REG_0E, kPmicSetField, 0x7F, 0x39},  {PMIC1_REG_11, kPmicSetField, 0xFF, 0xFF},
    {PMIC1_REG_12, kPmicSetField, 0x0F, 0x0F},  {PMIC1_REG_13, kPmicSetField, 0x3F, 0x3F},
    {PMIC1_REG_0B, kPmicSetField, 0xFF, 0xFF},  {PMIC1_REG_0C, kPmicSetField, 0xFF, 0xFF},
};

// The entries with mask 0 write nothing.
const PMIC_REGISTER_SETTING kRegisterSetC[] = {
    {PMIC1_REG_B4, kPmicClearBits, 0x08, 0x08}, {PMIC1_REG_B5, kPmicClearBits, 0x08, 0x08},
    {PMIC1_REG_B6, kPmicClearBits, 0x08, 0x08}, {PMIC1_REG_B7, kPmicSetField, 0x00, 0x00},
    {PMIC1_REG_B8, kPmicSetField, 0x00, 0x00},  {PMIC1_REG_B9, kPmicSetField, 0x00, 0x00},
    {PMIC1_REG_BA, kPmicSetField, 0x00, 0x00},  {PMIC1_REG_14, kPmicSetField, 0x07, 0x07},
};

// The first four entries replace bits 1..0 and keep the rest; the others overwrite the whole
// register, including the field that SaveSetting and RestoreSetting handle. The 0xCB for the
// regulator control does not last on identities 0x00 and 0x2B, since ApplyBoardSettings rewrites
// it afterwards.
const PMIC_REGISTER_SETTING kBoardSettings[] = {
    {PMIC1_REG_5D, kPmicSetField, 0x03, 0x03},
    {PMIC1_REG_66, kPmicSetField, 0x03, 0x03},
    {PMIC1_REG_6C, kPmicSetField, 0x03, 0x03},
    {PMIC1_REG_6D, kPmicSetField, 0x03, 0x03},
    {PMIC1_REG_2E, kPmicSetField, 0xFF, 0x21},
    {PMIC1_SAVED_SETTING, kPmicSetField, 0xFF, 0x2F},
    {PMIC1_REG_0B, kPmicSetField, 0xFF, 0xFF},
    {PMIC1_REG_0C, kPmicSetField, 0xFF, 0xFF},
    {PMIC1_REGULATOR_CONTROL, kPmicSetField, 0xFF, 0xCB},
    {PMIC1_REG_24, kPmicSetField, 0xFF, 0x99},
    {PMIC1_REG_1C, kPmicSetField, 0xFF, 0xFE},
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
    {PMIC1_GPIO0P0_CTL1, 0x1E, PMIC1_GPIO0P0_CTL2, 0x0E},
    {PMIC1_GPIO0P1_CTL1, 0x1E, PMIC1_GPIO0P1_CTL2, 0x0E},
    {PMIC1_GPIO0P7_CTL1, 0x1E, PMIC1_GPIO0P7_CTL2, 0x0E},
    {PMIC1_GPIO1P0_CTL1, 0x5E, PMIC1_GPIO1P0_CTL2, 0x0E},
};

uint8_t Read(uint8_t Register) { return ReadPmicByte(PMIC1_I2C_ADDRESS, Register); }
EFI_STATUS Write(uint8_t Register, uint8_t Value) { return WritePmicByte(PMIC1_I2C_ADDRESS, Register, Value); }

uint8_t EFIAPI ReadRegister(uint8_t Register) { return Read(Register); }
EFI_STATUS EFIAPI WriteRegister(uint8_t Register, uint8_t Value) { return Write(Register, Value); }
uint8_t EFIAPI ReadSecondaryRegister(uint8_t Register) { return ReadPmicByte(PMIC1_SECONDARY_I2C_ADDRESS, Register); }
// 0x5E is also the type-6 PMIC's address, so a write here makes sense only once type 1 has been
// identified at 0x6E.
EFI_STATUS EFIAPI WriteSecondaryRegister(uint8_t Register, uint8_t Value) {
  return WritePmicByte(PMIC1_SECONDARY_I2C_ADDRESS, Register, Value);
}

// The semaphore is taken here by hand because Read does not take it, and is released before the
// value is judged, so no return path keeps it. A failed read gives 0xFF, which matches none of the
// three identities and returns 0.
uint8_t EFIAPI Probe() {
  AcquirePmicBus();
  uint8_t Identity = Read(PMIC1_IDENTITY);
  ReleasePmicBus();
  bool Known = Identity == PMIC1_IDENTITY_VARIANT_00 || Identity == PMIC1_IDENTITY_VARIANT_2B ||
               Identity == PMIC1_IDENTITY_VARIANT_1F;
  return Known ? 1 : 0;
}

// Both pointers are written without a check and must be valid. A failed transfer shows only as
// 0xFF in the output, since the status is a constant success.
EFI_STATUS EFIAPI GetIdentity(uint8_t* Identity, uint8_t* Revision) {
  *Identity = Read(PMIC1_IDENTITY);
  *Revision = Read(PMIC1_REVISION);
  return EFI_SUCCESS;
}

// Picks the regulator table by identity. An identity outside the three variants, such as 0xFF from
// a failed read, matches neither branch: nothing is written and the result is still EFI_SUCCESS.
EFI_STATUS EFIAPI ApplyRegisterSetA() {
  uint8_t Identity = 0;
  uint8_t Revision = 0;
  // This asks the selected table, not the local GetIdentity, so GetPmicOps runs its HOB lookup,
  // and its probing if needed, once more.
  if (EFI_ERROR(PmicGetIdentity(&Identity, &Revision))) {
    // Zero equals the identity of variant 0x00, so a refused query ends in kRegisterSetA1.
    Identity = 0;
  }
  if (Identity == PMIC1_IDENTITY_VARIANT_00 || Identity == PMIC1_IDENTITY_VARIANT_2B) {
    ApplyRegisterTable(&kAccess, kRegisterSetA1, EntryCount(kRegisterSetA1));
  } else if (Identity == PMIC1_IDENTITY_VARIANT_1F) {
    ApplyRegisterTable(&kAccess, kRegisterSetA2, EntryCount(kRegisterSetA2));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigureGpios(void*) {
  for (const GPIO_SETTING& Pin : kGpioSettings) {
    // Bits outside the field must survive, hence the read before each write: with 0x80 in the
    // register and 0x1E as value, 0x9E is written.
    Write(Pin.Control1, static_cast<uint8_t>((Read(Pin.Control1) & ~PMIC1_GPIO_CTL1_CONFIG.Mask) |
                                             PMIC1_GPIO_CTL1_CONFIG.Place(Pin.Value1)));
    Write(Pin.Control2, static_cast<uint8_t>((Read(Pin.Control2) & ~PMIC1_GPIO_CTL2_CONFIG.Mask) |
                                             PMIC1_GPIO_CTL2_CONFIG.Place(Pin.Value2)));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ApplyRegisterSetB() { return ApplyRegisterTable(&kAccess, kRegisterSetB, EntryCount(kRegisterSetB)); }
EFI_STATUS EFIAPI ApplyRegisterSetC() { return ApplyRegisterTable(&kAccess, kRegisterSetC, EntryCount(kRegisterSetC)); }

// The order matters: the common table goes first, the identity-specific writes follow and replace
// one of its values, and the mode register is marked last, after the settings it stands for.
EFI_STATUS EFIAPI ApplyBoardSettings() {
  ApplyRegisterTable(&kAccess, kBoardSettings, EntryCount(kBoardSettings));

  uint8_t Identity = 0;
  uint8_t Revision = 0;
  GetIdentity(&Identity, &Revision);
  // Identities 0x00 and 0x2B take another regulator value than the table's 0xCB.
  if (Identity == PMIC1_IDENTITY_VARIANT_00 || Identity == PMIC1_IDENTITY_VARIANT_2B) {
    // The table has just written 0xCB, so this must stay after it; placed earlier, 0xC7 would be
    // overwritten.
    Write(PMIC1_REGULATOR_CONTROL, 0xC7);
  }

  // Read afresh; this second result governs both the choice of secondary register and the trim
  // step below.
  GetIdentity(&Identity, &Revision);
  uint8_t SecondaryRegister = Identity == PMIC1_IDENTITY_VARIANT_2B ? PMIC1_SECONDARY_REG_E0 : PMIC1_SECONDARY_REG_DC;
  WriteSecondaryRegister(SecondaryRegister, 0x0C);
  ReadSecondaryRegister(SecondaryRegister);

  if (Identity == PMIC1_IDENTITY_VARIANT_1F && Revision >= PMIC1_REVISION_TRIMMED) {
    // Both values go to the same register, so their succession counts: 0xAD, then 0xEB, then the
    // wait of 100 microseconds.
    WriteSecondaryRegister(PMIC1_SECONDARY_TRIM, 0xAD);
    WriteSecondaryRegister(PMIC1_SECONDARY_TRIM, 0xEB);
    DelayMicroseconds(100);
  }

  // The message-bus mode register records that the board settings are made.
  SidebandAndThenOr32(HOST_SIDEBAND_CONTROL_OPCODE_REGISTER_READ, HOST_SIDEBAND_CONTROL_OPCODE_REGISTER_WRITE,
                      SB04_PORT, SB04_REG_0006, HOST_SIDEBAND_CONTROL_ALL_BYTES, 0xFFFFFFFF,
                      SB04_REG_0006_BOARD_SETTINGS.Mask);
  // The read-back belongs to the sequence; its value is not used.
  SidebandRead32(HOST_SIDEBAND_CONTROL_OPCODE_REGISTER_READ, SB04_PORT, SB04_REG_0006, HOST_SIDEBAND_CONTROL_ALL_BYTES);
  return EFI_SUCCESS;
}

// The register is read before the pointer is checked.
EFI_STATUS EFIAPI GetPowerEvents(uint32_t* Flags) {
  uint8_t Events = Read(PMIC1_POWER_EVENTS);
  if (Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Flags = Events & PMIC1_POWER_EVENTS_EVENTS.Mask;
  return EFI_SUCCESS;
}

// Bits 6..1 of OTHER_EVENTS_HIGH become 0x4000..0x200, bits 2..0 of OTHER_EVENTS_LOW
// become 4, 2, 1.
EFI_STATUS EFIAPI GetOtherEvents(uint32_t* Flags) {
  if (Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // With 0x42 in the high register and 0x05 in the low one, the result is 0x4200 | 0x05 = 0x4205.
  uint32_t High = Read(PMIC1_OTHER_EVENTS_HIGH) & PMIC1_OTHER_EVENTS_HIGH_EVENTS.Mask;
  uint32_t Low = Read(PMIC1_OTHER_EVENTS_LOW) & PMIC1_OTHER_EVENTS_LOW_EVENTS.Mask;
  *Flags = (High << 8) | Low;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetStatusFlags(uint32_t* Flags) {
  uint8_t Status = Read(PMIC1_STATUS);
  if (Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Flags = Status & PMIC1_STATUS_FLAGS.Mask;
  return EFI_SUCCESS;
}

uint8_t EFIAPI TestStatusA() { return IsSet(Read(PMIC1_STATUS_BITS), PMIC1_STATUS_BITS_A.Mask); }
uint8_t EFIAPI TestStatusB() { return IsSet(Read(PMIC1_STATUS_BITS), PMIC1_STATUS_BITS_B.Mask); }
uint8_t EFIAPI TestStatusC() { return IsSet(Read(PMIC1_STATUS_BITS), PMIC1_STATUS_BITS_C.Mask); }

// The clear value is written outright, without reading first, to both registers that
// GetOtherEvents combines. Write failures are not passed on.
EFI_STATUS EFIAPI ClearOtherEvents() {
  Write(PMIC1_OTHER_EVENTS_HIGH, PMIC1_EVENTS_CLEAR_ALL);
  Write(PMIC1_OTHER_EVENTS_LOW, PMIC1_EVENTS_CLEAR_ALL);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearPowerEvents() {
  Write(PMIC1_POWER_EVENTS, PMIC1_EVENTS_CLEAR_ALL);
  return EFI_SUCCESS;
}

// A 10-bit converter result, full scale 5000 mV.
uint16_t EFIAPI GetBatteryVoltage() {
  // Setting the convert bit starts a conversion while the other control bits are written back as
  // read; the same bit is then polled until it reads as clear.
  Write(PMIC1_ADC_CONTROL, Read(PMIC1_ADC_CONTROL) | PMIC1_ADC_CONTROL_CONVERT.Mask);
  uint32_t Polls = 0;
  while ((Read(PMIC1_ADC_CONTROL) & PMIC1_ADC_CONTROL_CONVERT.Mask) != 0) {
    // The 1000th poll that still finds the bit set gives up. A failed read, 0xFF, also counts as
    // still converting, so a silent bus ends here too instead of looping forever.
    if (++Polls == kConversionPolls) {
      return 0;
    }
  }
  // High byte first, in its own statement: the operands of one expression may be
  // evaluated in either order.
  uint32_t High = PMIC1_VBAT_HIGH_BITS.Get(Read(PMIC1_VBAT_HIGH));
  uint32_t Raw = High * 256u + Read(PMIC1_VBAT_LOW);
  // Multiplying before dividing keeps the precision: raw 750 gives 3750000 / 1023 = 3665 mV, the
  // fraction dropped. The largest raw value, 1023, gives 5000, which fits 16 bits.
  return static_cast<uint16_t>(Raw * 5000 / 1023);
}

// The sense is inverted: bit 5 set returns 0. A failed read therefore returns 0 as well.
uint8_t EFIAPI TestStatusD() { return IsSet(Read(PMIC1_STATUS_D), PMIC1_STATUS_D_BIT5.Mask) ? 0 : 1; }

// Hands out the saved field and writes the register back with only the kept bits, for
// RestoreSetting to put the field in again later. Saved must be valid; it is filled even when the
// write fails, and the write's status is returned.
EFI_STATUS EFIAPI SaveSetting(uint8_t* Saved) {
  uint8_t Setting = Read(PMIC1_SAVED_SETTING);
  *Saved = PMIC1_SAVED_SETTING_SAVED.Get(Setting);
  return Write(PMIC1_SAVED_SETTING, Setting & PMIC1_SAVED_SETTING_KEPT.Mask);
}

EFI_STATUS EFIAPI RestoreSetting(uint8_t Saved) {
  // The kept bits are read now, not taken from the time of SaveSetting, so changes made to them in
  // between survive.
  uint8_t Kept = Read(PMIC1_SAVED_SETTING) & PMIC1_SAVED_SETTING_KEPT.Mask;
  return Write(PMIC1_SAVED_SETTING, static_cast<uint8_t>(Kept | PMIC1_SAVED_SETTING_SAVED.Place(Saved)));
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
  if (Identity != PMIC1_IDENTITY_VARIANT_1F) {
    return EFI_SUCCESS;
  }
  // Three writes to one register, 0x59, 0x63, 0xFF, each followed by 50 microseconds; the writes
  // to the primary address come after the whole sequence.
  for (uint8_t Step : kSecondaryUnlockSequence) {
    WriteSecondaryRegister(PMIC1_SECONDARY_UNLOCK, Step);
    DelayMicroseconds(50);
  }
  Write(PMIC1_PREMEM_CONTROL, 0x50);
  DelayMicroseconds(50);
  // Mask 0xFF demands that all eight bits read back as 0x80. The outcome is not passed on: the
  // slot returns success even when the attempts run out.
  WriteUntilReadBack(PMIC1_I2C_ADDRESS, PMIC1_PREMEM_RETRY, 0x80, 0xFF, false);
  return EFI_SUCCESS;
}

}  // namespace

// The extern declaration in PmicAccess.h gives this const object external linkage, which the
// selection list needs. The two secondary-register slots are filled because this type answers at
// two addresses. GetBatteryCapacity stays null, so a caller has to test that slot before calling
// it.
const PMIC_OPS gPmicType1Ops = {
    .I2cBus = kPmicI2cBus,
    .SecondaryAddress = PMIC1_SECONDARY_I2C_ADDRESS,
    .PrimaryAddress = PMIC1_I2C_ADDRESS,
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
