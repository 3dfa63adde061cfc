// Decodes what the build hands an integrator: a PE32 image, one firmware file (FFS) or a
// firmware volume, told apart by content. Every read is bounds-checked against the input.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// Input that cannot be decoded: too short, a bad signature, a size running past the end,
// an unknown dependency opcode. The message gives the offset in the input.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ImageDescription {
  std::string text;
  // Faults that leave the layout readable (bad checksums): the text still describes
  // everything, but the input is malformed.
  std::vector<std::string> problems;
};

// Describes a PE32 image (it starts with "MZ"), a firmware volume ("_FVH" at offset 40) or
// otherwise a firmware file of a known type. Throws ImageError for anything else.
ImageDescription describeImage(std::span<const uint8_t> bytes);

}  // namespace sim
