// "Setup" content for a board or a hook: the bytes a test cares about, the rest zero.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "SetupConfig.h"
#include "board/Board.h"
#include "pi/PublishedGuids.h"

namespace bench_test {

// The bytes of "Setup" the module reads, where the board's documentation puts them (a
// test that took them from the module's own header would move with a wrong offset).
namespace setup {
inline constexpr size_t kVariableSize = 700;  // the buffer the module reads it through
inline constexpr uint16_t kCmosIndex16Value = 0x0E9;
inline constexpr uint16_t kCmosIndex13Base = 0x0EB;
inline constexpr uint16_t kCmosIndex13NoHighBit = 0x0EE;
inline constexpr uint16_t kPowerEventCheckOff = 0x0F5;
inline constexpr uint16_t kCmosIndex15Value = 0x0F9;
inline constexpr uint16_t kCmosIndex10Value = 0x0FA;
inline constexpr uint16_t kCmosIndex12Value = 0x107;
inline constexpr uint16_t kPolicyByte28 = 0x12B;
inline constexpr uint16_t kPortA0UpdatesOff = 0x151;
inline constexpr uint16_t kHpetEnable = 0x164;
inline constexpr uint16_t kSmbusDeviceBits = 0x167;
inline constexpr uint16_t kFeatureFlag = 0x172;
inline constexpr uint16_t kChipsetConfigByte31 = 0x1DA;
inline constexpr uint16_t kRecordByteD6 = 0x1E2;
inline constexpr uint16_t kSidebandSequences = 0x1E7;
inline constexpr uint16_t kSidebandBufferKiB = 0x1E8;  // u16
inline constexpr uint16_t kSidebandMode = 0x1EA;
inline constexpr uint16_t kPcdToken12 = 0x1ED;
inline constexpr uint16_t kPmBlockBit4 = 0x1F0;
inline constexpr uint16_t kPlatformVariant = 0x1FD;
}  // namespace setup

inline sim::VariableSpec setupVariable(std::initializer_list<std::pair<uint16_t, uint8_t>> bytes,
                                       size_t size = setup::kVariableSize) {
  sim::VariableSpec variable{u"Setup", published::kSetupVariableVendor, std::vector<uint8_t>(size, 0)};
  for (auto [offset, value] : bytes) {
    variable.data.at(offset) = value;
  }
  return variable;
}

// "Setup" as a hook gets it in SETUP_CONFIG: these bytes, the rest zero.
inline SETUP_CONFIG setupConfig(std::initializer_list<std::pair<uint16_t, uint8_t>> bytes) {
  SETUP_CONFIG setup{};
  for (auto [offset, value] : bytes) {
    setup.Bytes[offset] = value;
  }
  return setup;
}

}  // namespace bench_test
