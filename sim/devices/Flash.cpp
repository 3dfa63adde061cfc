#include "devices/Flash.h"

#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "Memory.h"
#include "Outcome.h"

namespace sim {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> digest;
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

namespace {

// Generated content depends on the seed alone: a process that boots many boards (a
// sweep, the benchmarks, the tests) makes it and hashes it once per seed, not once per
// boot. The digest stays OpenSSL's, independent of the module's hash.
struct GeneratedFlash {
  uint32_t seed = 0;
  std::vector<uint8_t> bytes;  // with the marker search area erased
  std::array<uint8_t, 32> imageDigest{};
};

const GeneratedFlash& generated(uint32_t seed, size_t size) {
  static GeneratedFlash cache;
  if (cache.bytes.size() == size && cache.seed == seed) {
    return cache;
  }
  cache.seed = seed;
  cache.bytes.resize(size);
  // xorshift32: the same content for the same seed, on every machine.
  uint32_t state = seed != 0 ? seed : 1;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::memcpy(cache.bytes.data() + i, &state, 4);
  }
  auto offset = [](uint32_t address) { return address - PhysicalMemory::kFlashBase; };
  std::memset(cache.bytes.data() + offset(flash::kMarkerSearchStart), 0xFF, flash::kMarkerSearchSize);
  cache.imageDigest = sha256({cache.bytes.data() + offset(flash::kImageBase), flash::kImageSize});
  return cache;
}

}  // namespace

void generateFlash(std::span<uint8_t> flash, const FlashBoard& board) {
  auto at = [&](uint32_t address) { return flash.data() + (address - PhysicalMemory::kFlashBase); };
  if (board.image) {
    if (board.image->size() != flash.size()) {
      throw BenchError("a flash image must be exactly 3 MiB");
    }
    std::memcpy(flash.data(), board.image->data(), flash.size());
    return;
  }

  const GeneratedFlash& content = generated(board.seed, flash.size());
  std::memcpy(flash.data(), content.bytes.data(), flash.size());
  if (board.digest == FlashBoard::Digest::Missing) {
    return;
  }
  if (board.markerOffset >= 0x400) {
    throw BenchError("the digest marker must begin within the 0x400 positions of its search area");
  }
  std::array<uint8_t, 32> digest = content.imageDigest;
  if (board.digest == FlashBoard::Digest::Bad) {
    digest[0] ^= 0x01;
  }
  uint8_t* record = at(flash::kMarkerSearchStart + board.markerOffset);
  std::memcpy(record, "$SH2", 4);
  std::memcpy(record + 4, digest.data(), digest.size());
}

}  // namespace sim
