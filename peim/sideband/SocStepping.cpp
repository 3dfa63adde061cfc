// The SoC stepping lookup.

#include "SocStepping.h"

#include "hw/RegisterAccess.h"

namespace {
constexpr uint32_t kChipsetRevisionId = PciAddress(0, 31, 0, 0x08);
constexpr uint8_t kUnknownStepping = 8;
}  // namespace

uint8_t GetSocStepping() {
  uint8_t Revision = PciRead8(kChipsetRevisionId);
  if (Revision == 0 || Revision > 15) {
    return kUnknownStepping;
  }
  return static_cast<uint8_t>((Revision - 1) / 2);
}
