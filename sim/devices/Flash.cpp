#include "devices/Flash.h"

#include <openssl/sha.h>

#include <cstring>

#include "Memory.h"
#include "Outcome.h"

namespace sim {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> digest;
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

void generateFlash(std::span<uint8_t> flash, const FlashBoard& board) {
  auto at = [&](uint32_t address) { return flash.data() + (address - PhysicalMemory::kFlashBase); };
  if (board.image) {
    if (board.image->size() != flash.size()) {
      throw BenchError("a flash image must be exactly 3 MiB");
    }
    std::memcpy(flash.data(), board.image->data(), flash.size());
    return;
  }

  // xorshift32: the same content for the same seed, on every machine.
  uint32_t state = board.seed != 0 ? board.seed : 1;
  for (size_t i = 0; i + 4 <= flash.size(); i += 4) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::memcpy(flash.data() + i, &state, 4);
  }

  std::memset(at(flash::kMarkerSearchStart), 0xFF, flash::kMarkerSearchSize);
  if (board.digest == FlashBoard::Digest::Missing) {
    return;
  }
  if (board.markerOffset >= 0x400) {
    throw BenchError("the digest marker must begin within the 0x400 positions of its search area");
  }
  std::array<uint8_t, 32> digest = sha256({at(flash::kImageBase), flash::kImageSize});
  if (board.digest == FlashBoard::Digest::Bad) {
    digest[0] ^= 0x01;
  }
  uint8_t* record = at(flash::kMarkerSearchStart + board.markerOffset);
  std::memcpy(record, "$SH2", 4);
  std::memcpy(record + 4, digest.data(), digest.size());
}

}  // namespace sim
