// Takes the fields of a structured fuzz input from its front. Past the end of the
// input every field reads 0, so that a short input still describes a whole case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz_targets {

class FuzzInput {
 public:
  explicit FuzzInput(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The next sizeof(T) bytes, little-endian.
  template <typename T>
  T take() {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); i++) {
      value |= uint64_t{next()} << (8 * i);
    }
    return static_cast<T>(value);
  }

  // Up to count bytes; fewer when the input ends first.
  std::vector<uint8_t> takeBytes(size_t count) {
    size_t available = count < remaining() ? count : remaining();
    std::vector<uint8_t> bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_),
                               bytes_.begin() + static_cast<std::ptrdiff_t>(offset_ + available));
    offset_ += available;
    return bytes;
  }

  size_t remaining() const { return bytes_.size() - offset_; }

 private:
  uint8_t next() { return offset_ < bytes_.size() ? bytes_[offset_++] : 0; }

  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

}  // namespace fuzz_targets
