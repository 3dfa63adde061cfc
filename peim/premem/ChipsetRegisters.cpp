// The port-0xA0 control registers that "Setup" enables, and the legacy block's fixed
// values.

#include "Chipset.h"
#include "Sideband.h"
#include "hw/RegisterAccess.h"
#include "regs/Host.h"
#include "regs/Legacy.h"
#include "regs/MessageBus.h"

namespace {

// Each update sets the 4-bit field in bits 5..2 of a unit-0xA0 control register to its
// value and clears bits 21..20; the AND mask also clears the field bits the OR value
// does not set.
struct PORT_A0_UPDATE {
  uint16_t EnableByte;  // in "Setup"; only the value 1 enables
  uint32_t Register;
  uint32_t AndMask;
  uint32_t OrValue;
};

constexpr PORT_A0_UPDATE FieldUpdate(uint16_t EnableByte, uint32_t Register, uint32_t Field) {
  uint32_t OrValue = SBA0_CONTROL_FIELD.Place(Field);
  return {EnableByte, Register, ~(SBA0_CONTROL_BITS_21_20.Mask | (SBA0_CONTROL_FIELD.Mask & ~OrValue)), OrValue};
}

// In this order, which is not the order of the enable bytes.
constexpr PORT_A0_UPDATE kPortA0Updates[] = {
    FieldUpdate(0x156, SBA0_REG_0240, 1), FieldUpdate(0x161, SBA0_REG_0248, 4), FieldUpdate(0x162, SBA0_REG_0250, 2),
    FieldUpdate(0x15F, SBA0_REG_0258, 3), FieldUpdate(0x160, SBA0_REG_0260, 1), FieldUpdate(0x163, SBA0_REG_0268, 4),
    FieldUpdate(0x157, SBA0_REG_0280, 1), FieldUpdate(0x158, SBA0_REG_0288, 3), FieldUpdate(0x159, SBA0_REG_0290, 4),
    FieldUpdate(0x15A, SBA0_REG_0298, 2), FieldUpdate(0x15B, SBA0_REG_02A0, 1), FieldUpdate(0x15C, SBA0_REG_02A8, 3),
    FieldUpdate(0x15D, SBA0_REG_02B0, 4), FieldUpdate(0x15E, SBA0_REG_02B8, 2),
};
static_assert(sizeof(kPortA0Updates) / sizeof(kPortA0Updates[0]) == kSetupPortA0EnableCount);

struct LEGACY_SETTING {
  uint32_t Address;
  uint16_t Value;
};

constexpr LEGACY_SETTING kLegacySettings[] = {
    {LEGACY_BASE + LEGACY_WORD_5C, 0x0213}, {LEGACY_BASE + LEGACY_WORD_5A, 0x0007},
    {LEGACY_BASE + LEGACY_WORD_54, 0x0005}, {LEGACY_BASE + LEGACY_WORD_50, 0x2301},
    {LEGACY_BASE + LEGACY_WORD_4C, 0x0006}, {LEGACY_BASE + LEGACY_WORD_4A, 0x0005},
    {LEGACY_BASE + LEGACY_WORD_48, 0x0004}, {LEGACY_BASE + LEGACY_WORD_44, 0x0002},
    {LEGACY_BASE + LEGACY_WORD_42, 0x0001}, {LEGACY_BASE + LEGACY_WORD_40, 0x0000},
};

}  // namespace

void ProgramChipsetRegisters(const SETUP_CONFIG* Setup) {
  if (SetupByte(Setup, kSetupPortA0UpdatesOff) == 0) {
    for (const PORT_A0_UPDATE& Update : kPortA0Updates) {
      if (SetupByte(Setup, Update.EnableByte) == 1) {
        SidebandAndThenOr32(HOST_SIDEBAND_CONTROL_OPCODE_REGISTER_READ, HOST_SIDEBAND_CONTROL_OPCODE_REGISTER_WRITE,
                            SBA0_PORT, Update.Register, HOST_SIDEBAND_CONTROL_ALL_BYTES, Update.AndMask,
                            Update.OrValue);
      }
    }
  }
  // Each store is read back; the value read is not used.
  for (const LEGACY_SETTING& Setting : kLegacySettings) {
    MmioWrite16(Setting.Address, Setting.Value);
    MmioRead16(Setting.Address);
  }
}
