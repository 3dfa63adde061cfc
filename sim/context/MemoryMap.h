// The bench's memory map: where its PEI Foundation keeps its data in the simulated
// RAM, and the RAM a board may fill before the boot (which a device model checks a
// buffer address against).
#pragma once

#include <cstdint>

namespace sim {

namespace pei_layout {
constexpr uint32_t kServicesTable = 0x10000000;
constexpr uint32_t kServicesPointer = 0x10000100;
constexpr uint32_t kIdtBase = 0x10001000;  // the dword below it points to kServicesPointer
constexpr uint16_t kIdtLimit = 0x7FF;
constexpr uint32_t kHobListBase = 0x10010000;
constexpr uint32_t kMemoryTop = 0x17000000;
// RAM above the PEI memory, for what a board places there before the boot (content an
// earlier boot left, such as a previous sideband buffer).
constexpr uint32_t kBoardRamBase = 0x17000000;
constexpr uint32_t kBoardRamEnd = 0x18000000;
}  // namespace pei_layout

}  // namespace sim
