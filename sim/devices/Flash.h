// The flash image the board boots from: generated, deterministic content in the
// 4 GiB window 0xFFD00000..0xFFFFFFFF, with the digest record the post-memory hook
// checks the firmware image against.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "board/Board.h"
#include "context/Memory.h"

namespace sim {

namespace flash {
constexpr uint32_t kImageBase = 0xFFD91000;
constexpr uint32_t kImageSize = 0x22F000;
constexpr uint32_t kMarkerSearchStart = 0xFFFE0058;
constexpr uint32_t kMarkerSearchSize = 0x400 + 3;  // the last position's marker ends 3 bytes past
}  // namespace flash

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

// Fills the flash window (whose first byte is at 0xFFD00000) from the board: its image
// file as it stands, or generated content whose marker search area reads as erased
// flash except for the record.
void generateFlash(PhysicalMemory& memory, const FlashBoard& board);
// The firmware image region of the content generated for a seed, as the post-memory
// hook hashes it.
std::span<const uint8_t> generatedImage(uint32_t seed);
// Bytes a board places in the flash window over its content, before the boot.
void writeFlash(PhysicalMemory& memory, uint32_t address, std::span<const uint8_t> bytes);

}  // namespace sim
