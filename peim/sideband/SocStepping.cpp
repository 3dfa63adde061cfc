// The SoC stepping lookup.

#include "SocStepping.h"

#include "hw/RegisterAccess.h"
#include "regs/Lpc.h"

namespace {
constexpr uint8_t kUnknownStepping = 8;
}  // namespace

uint8_t GetSocStepping() {
  uint8_t Revision = PciRead8(LPC_BASE + LPC_RID);
  // Without the zero test, -1 / 2 would truncate to stepping 0.
  if (Revision == 0 || Revision > 15) {
    return kUnknownStepping;
  }
  // Revisions pair up: 1 and 2 give 0, 15 gives 7.
  return static_cast<uint8_t>((Revision - 1) / 2);
}
