// Places a PE32 image in the bench's RAM as the PEI Foundation does when it shadows a
// PEIM into memory: the headers at the load address, each section at its RVA, the
// rest of the image zero, the base relocations applied for the load address.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/ImageError.h"

namespace sim {

class PhysicalMemory;

struct LoadedSection {
  std::string name;
  uint32_t address;  // guest address of the section's first byte
  uint32_t size;     // rounded up to whole pages
  bool writable;
  bool executable;
};

struct LoadedImage {
  uint32_t base;
  uint32_t preferredBase;  // where the image is linked to run
  uint32_t size;           // SizeOfImage
  uint32_t entryPoint;
  std::vector<LoadedSection> sections;
};

// The module writes its globals, so it runs only from writable memory: a load address
// in the flash window, anywhere outside the RAM or in the emulator's stack, is refused
// with a BenchError. An image the bench cannot run as its headers say throws
// ImageError, before any byte is placed: malformed headers, a machine other than IA-32,
// a subsystem other than EFI boot-service driver, imports, a size that reaches the
// emulator's stack or the end of the RAM, sections that overlap (each other or the
// headers) or run past the file, an entry point outside an executable section, and an
// image linked elsewhere without base relocations.
LoadedImage loadImage(PhysicalMemory& memory, std::span<const uint8_t> bytes, uint32_t loadAddress);

}  // namespace sim
