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

// The layout of a PE32 image, as a loader needs it.
struct Pe32Section {
  std::string name;
  uint32_t virtualSize;
  uint32_t virtualAddress;
  uint32_t rawSize;
  uint32_t rawOffset;
  uint32_t characteristics;  // IMAGE_SCN_MEM_WRITE (0x80000000) and the like
};
struct Pe32Layout {
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint32_t entryPointRva = 0;
  uint32_t imageBase = 0;  // the preferred load address
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  std::vector<Pe32Section> sections;
  // The RVAs of the 32-bit addresses that the base relocations adjust.
  std::vector<uint32_t> relocations;
  bool hasImports = false;
};
// Decodes the headers, the section table and the base relocations of a PE32 image.
// Throws ImageError when they are malformed, or a relocation is of a kind other than
// IA-32's 32-bit one.
Pe32Layout decodePe32(std::span<const uint8_t> bytes);

}  // namespace sim
