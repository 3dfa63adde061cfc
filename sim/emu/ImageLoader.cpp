#include "emu/ImageLoader.h"

#include <cstring>

#include "base/Outcome.h"
#include "base/Text.h"
#include "context/Memory.h"
#include "emu/GuestLayout.h"
#include "image/Pe32.h"

namespace sim {

namespace {

using emu_layout::kPageSize;

uint32_t pagesOf(uint32_t bytes) { return (bytes + kPageSize - 1) & ~(kPageSize - 1); }

}  // namespace

LoadedImage loadImage(PhysicalMemory& memory, std::span<const uint8_t> bytes, uint32_t loadAddress) {
  Pe32Layout layout = decodePe32(bytes);
  if (layout.machine != IMAGE_FILE_MACHINE_I386) {
    throw ImageError("the image is for machine " + hex(layout.machine, 8) + ", not IA-32 (0x14C)");
  }
  if (layout.hasImports) {
    throw ImageError("the image imports functions; a PEIM has no loader to resolve them");
  }
  if (layout.sizeOfImage < layout.sizeOfHeaders || layout.sizeOfImage < 4 ||
      layout.sizeOfImage > PhysicalMemory::kRamSize) {
    throw ImageError("the image size " + hex(layout.sizeOfImage, 8) +
                     " is smaller than its headers or larger than the RAM");
  }
  if (uint64_t{loadAddress} + pagesOf(layout.sizeOfImage) > PhysicalMemory::kFlashBase) {
    throw BenchError("the image cannot run in place from the flash window at " + hex(loadAddress, 8) +
                     ": it writes its globals, and the flash is read-only; load it into RAM");
  }
  if (loadAddress % kPageSize != 0 || !memory.isRam(loadAddress, pagesOf(layout.sizeOfImage))) {
    throw BenchError("the image (" + hex(layout.sizeOfImage, 8) + " bytes) does not fit the RAM at " +
                     hex(loadAddress, 8) + " (a page-aligned address in RAM)");
  }
  if (layout.sizeOfHeaders > bytes.size() || layout.sizeOfHeaders > layout.sizeOfImage) {
    throw ImageError("the headers (" + hex(layout.sizeOfHeaders, 8) + " bytes) run past the file or the image");
  }
  auto* image = static_cast<uint8_t*>(memory.translate(loadAddress));
  std::memset(image, 0, pagesOf(layout.sizeOfImage));
  std::memcpy(image, bytes.data(), layout.sizeOfHeaders);

  LoadedImage loaded{loadAddress, layout.sizeOfImage, loadAddress + layout.entryPointRva, {}};
  for (const Pe32Section& section : layout.sections) {
    uint32_t extent = std::max(section.virtualSize, section.rawSize);
    if (section.virtualAddress % kPageSize != 0 || section.virtualAddress > layout.sizeOfImage ||
        extent > layout.sizeOfImage - section.virtualAddress) {
      throw ImageError("section " + section.name + " (RVA " + hex(section.virtualAddress, 8) + ", " + hex(extent, 8) +
                       " bytes) does not lie page-aligned inside the image");
    }
    uint32_t copied = std::min(section.rawSize, section.virtualSize);
    if (section.rawOffset > bytes.size() || copied > bytes.size() - section.rawOffset) {
      throw ImageError("section " + section.name + " runs past the end of the file");
    }
    std::memcpy(image + section.virtualAddress, bytes.data() + section.rawOffset, copied);
    loaded.sections.push_back({section.name, loadAddress + section.virtualAddress, pagesOf(section.virtualSize),
                               (section.characteristics & IMAGE_SCN_MEM_WRITE) != 0,
                               (section.characteristics & IMAGE_SCN_MEM_EXECUTE) != 0});
  }
  uint32_t delta = loadAddress - layout.imageBase;
  for (uint32_t rva : layout.relocations) {
    if (rva > layout.sizeOfImage - 4) {
      throw ImageError("a base relocation at RVA " + hex(rva, 8) + " lies outside the image");
    }
    uint32_t word;
    std::memcpy(&word, image + rva, 4);
    word += delta;
    std::memcpy(image + rva, &word, 4);
  }
  if (layout.entryPointRva >= layout.sizeOfImage) {
    throw ImageError("the entry point (RVA " + hex(layout.entryPointRva, 8) + ") lies outside the image");
  }
  return loaded;
}

}  // namespace sim
