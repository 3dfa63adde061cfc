// The port-0xA0 control registers that "Setup" enables, and the legacy block's fixed
// values.

#include "Chipset.h"
#include "Sideband.h"
#include "hw/RegisterAccess.h"

namespace {

// Each update sets the 4-bit field in bits 5..2 to its value and clears bits 21..20;
// the AND mask also clears the field bits the OR value does not set.
struct PORT_A0_UPDATE {
  uint16_t EnableByte;  // in "Setup"; only the value 1 enables
  uint32_t Register;
  uint32_t AndMask;
  uint32_t OrValue;
};

constexpr uint32_t kField1 = 0xFFCFFFC7;
constexpr uint32_t kField2 = 0xFFCFFFCB;
constexpr uint32_t kField3 = 0xFFCFFFCF;
constexpr uint32_t kField4 = 0xFFCFFFD3;

// In this order, which is not the order of the enable bytes.
constexpr PORT_A0_UPDATE kPortA0Updates[] = {
    {0x156, 0x240, kField1, 0x04}, {0x161, 0x248, kField4, 0x10}, {0x162, 0x250, kField2, 0x08},
    {0x15F, 0x258, kField3, 0x0C}, {0x160, 0x260, kField1, 0x04}, {0x163, 0x268, kField4, 0x10},
    {0x157, 0x280, kField1, 0x04}, {0x158, 0x288, kField3, 0x0C}, {0x159, 0x290, kField4, 0x10},
    {0x15A, 0x298, kField2, 0x08}, {0x15B, 0x2A0, kField1, 0x04}, {0x15C, 0x2A8, kField3, 0x0C},
    {0x15D, 0x2B0, kField4, 0x10}, {0x15E, 0x2B8, kField2, 0x08},
};
static_assert(sizeof(kPortA0Updates) / sizeof(kPortA0Updates[0]) == kSetupPortA0EnableCount);

struct LEGACY_SETTING {
  uint32_t Address;
  uint16_t Value;
};

constexpr LEGACY_SETTING kLegacySettings[] = {
    {0xFED0805C, 0x0213}, {0xFED0805A, 0x0007}, {0xFED08054, 0x0005}, {0xFED08050, 0x2301},
    {0xFED0804C, 0x0006}, {0xFED0804A, 0x0005}, {0xFED08048, 0x0004}, {0xFED08044, 0x0002},
    {0xFED08042, 0x0001}, {0xFED08040, 0x0000},
};

}  // namespace

void ProgramChipsetRegisters(const SETUP_CONFIG* Setup) {
  if (SetupByte(Setup, kSetupPortA0UpdatesOff) == 0) {
    for (const PORT_A0_UPDATE& Update : kPortA0Updates) {
      if (SetupByte(Setup, Update.EnableByte) == 1) {
        SidebandAndThenOr32(kSidebandRegisterRead, kSidebandRegisterWrite, kSidebandPortA0, Update.Register,
                            kSidebandAllBytes, Update.AndMask, Update.OrValue);
      }
    }
  }
  // Each store is read back; the value read is not used.
  for (const LEGACY_SETTING& Setting : kLegacySettings) {
    MmioWrite16(Setting.Address, Setting.Value);
    MmioRead16(Setting.Address);
  }
}
