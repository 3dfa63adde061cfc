#include "devices/Flash.h"

#include <openssl/sha.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/Outcome.h"
#include "context/Memory.h"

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
  // xorshift32: the same content for the same seed, on every context.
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

// The flash window's host memory lives as long as the process. After a generated
// board it holds that board's content but for the bytes written over it (the digest
// record, an earlier stage's GDT): a next board with the same seed puts those back
// rather than copying the whole window again.
struct WindowContent {
  const uint8_t* window = nullptr;
  std::optional<uint32_t> seed;
  std::vector<std::pair<uint32_t, uint32_t>> written;  // offset and length
};
WindowContent windowContent;

}  // namespace

void generateFlash(PhysicalMemory& memory, const FlashBoard& board) {
  std::span<const uint8_t> flash = memory.flash();
  if (board.image) {
    if (board.image->size() != flash.size()) {
      throw BenchError("a flash image must be exactly 3 MiB");
    }
    memory.fillFlash(0, *board.image);
    windowContent = {};
    return;
  }

  const GeneratedFlash& content = generated(board.seed, flash.size());
  if (windowContent.window == flash.data() && windowContent.seed == board.seed) {
    for (auto [offset, length] : windowContent.written) {
      memory.fillFlash(offset, {content.bytes.data() + offset, length});
    }
  } else {
    memory.fillFlash(0, content.bytes);
  }
  windowContent = {flash.data(), board.seed, {}};
  if (board.digest == FlashBoard::Digest::Missing) {
    return;
  }
  if (board.markerOffset >= 0x400) {
    throw BenchError("the digest marker must begin within the 0x400 positions of its search area");
  }
  std::array<uint8_t, 36> record;
  std::memcpy(record.data(), "$SH2", 4);
  std::memcpy(record.data() + 4, content.imageDigest.data(), content.imageDigest.size());
  if (board.digest == FlashBoard::Digest::Bad) {
    record[4] ^= 0x01;
  }
  writeFlash(memory, flash::kMarkerSearchStart + board.markerOffset, record);
}

std::span<const uint8_t> generatedImage(uint32_t seed) {
  const GeneratedFlash& content = generated(seed, PhysicalMemory::kFlashSize);
  return {content.bytes.data() + (flash::kImageBase - PhysicalMemory::kFlashBase), flash::kImageSize};
}

void writeFlash(PhysicalMemory& memory, uint32_t address, std::span<const uint8_t> bytes) {
  uint32_t offset = address - PhysicalMemory::kFlashBase;
  memory.fillFlash(offset, bytes);
  windowContent.written.emplace_back(offset, static_cast<uint32_t>(bytes.size()));
}

}  // namespace sim
