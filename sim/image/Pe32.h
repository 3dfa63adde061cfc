// PE32 images: the headers, the section table and the base relocations, as the loader
// needs them and as `peiboard image` describes them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

class ByteView;
class DescriptionWriter;

constexpr uint16_t kDosSignature = 0x5A4D;  // "MZ", where a PE32 image starts
constexpr uint16_t IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr uint16_t IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;  // what a PEIM is linked as
// Section characteristics.
constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

struct Pe32Section {
  std::string name;
  uint32_t virtualSize;
  uint32_t virtualAddress;
  uint32_t rawSize;
  uint32_t rawOffset;
  uint32_t characteristics;  // IMAGE_SCN_MEM_WRITE and the like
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

// Describes the image that fills the view; what a loader refuses is a problem.
void describePe32(ByteView image, DescriptionWriter& out);

}  // namespace sim
