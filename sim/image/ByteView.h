// A bounds-checked window on the input of the image decoder: little-endian reads whatever
// the host, and offsets in messages from the start of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/Text.h"
#include "image/ImageError.h"
#include "pi/PiTypes.h"

namespace sim {

class ByteView {
 public:
  ByteView(std::span<const uint8_t> bytes, size_t origin) : bytes_(bytes), origin_(origin) {}

  size_t size() const { return bytes_.size(); }
  // The offset in the input of an offset in the view.
  uint64_t at(uint64_t offset) const { return origin_ + offset; }
  std::span<const uint8_t> bytes() const { return bytes_; }

  uint8_t u8(uint64_t offset) const { return static_cast<uint8_t>(read(offset, 1)); }
  uint16_t u16(uint64_t offset) const { return static_cast<uint16_t>(read(offset, 2)); }
  uint32_t u32(uint64_t offset) const { return static_cast<uint32_t>(read(offset, 4)); }
  uint64_t u64(uint64_t offset) const { return read(offset, 8); }

  EFI_GUID guid(uint64_t offset) const {
    EFI_GUID guid{u32(offset), u16(offset + 4), u16(offset + 6), {}};
    for (size_t i = 0; i < sizeof guid.Data4; i++) {
      guid.Data4[i] = u8(offset + 8 + i);
    }
    return guid;
  }

  // Offsets and counts are 64-bit so that sizes read from the input cannot wrap.
  ByteView slice(uint64_t offset, uint64_t count) const {
    require(offset, count);
    return ByteView(bytes_.subspan(offset, count), origin_ + offset);
  }

 private:
  // Throws ImageError when the bytes run past the end of the view.
  void require(uint64_t offset, uint64_t count) const {
    if (offset > bytes_.size() || count > bytes_.size() - offset) {
      throw ImageError(hex(count) + " bytes at " + hex(at(offset)) + " run past the end of the data at " +
                       hex(at(bytes_.size())));
    }
  }

  uint64_t read(uint64_t offset, size_t count) const {
    require(offset, count);
    uint64_t value = 0;
    for (size_t i = count; i-- > 0;) {
      value = value << 8 | bytes_[offset + i];
    }
    return value;
  }

  std::span<const uint8_t> bytes_;
  size_t origin_;
};

inline size_t alignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace sim
