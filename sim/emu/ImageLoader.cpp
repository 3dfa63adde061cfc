/*
 * Places a PE32 image in the bench's RAM, ready to run at the given address. loadImage decodes the
 * file and checks its kind, the load address, the room there, the section bounds, the entry point
 * and the relocations, all before it writes a byte, so a refused image leaves the RAM as it was.
 * The later checks lean on the earlier ones, which keep their sums and differences from wrapping.
 * It then clears the image's pages, copies headers and sections, and adds the load offset to each
 * relocated word. The result describes the sections in whole pages with their write and execute
 * rights.
 */
#include "emu/ImageLoader.h"

#include <algorithm>
#include <cstring>

#include "base/Outcome.h"
#include "base/Text.h"
#include "context/Memory.h"
#include "emu/GuestLayout.h"
#include "image/Pe32.h"

namespace sim {

namespace {

using emu_layout::kPageSize;

// Rounds up to whole pages; the mask needs a page size that is a power of two. With pages of
// 0x1000, 0x1001 becomes 0x2000 and 0 stays 0.
uint32_t pagesOf(uint32_t bytes) { return (bytes + kPageSize - 1) & ~(kPageSize - 1); }

// The emulator's stack and the guard page below it: bench memory no image may reach.
constexpr uint32_t kStackRegionBase = emu_layout::kStackBase - kPageSize;
constexpr uint32_t kStackRegionEnd = emu_layout::kStackBase + emu_layout::kStackSize;
constexpr uint32_t kRamEnd = PhysicalMemory::kRamBase + PhysicalMemory::kRamSize;

// Where the bench loads an image is its own choice: an address the module cannot run
// from is a BenchError.
void requireLoadAddress(uint32_t loadAddress) {
  // Tested before the general range check, which would also refuse such an address but without
  // giving the reason.
  if (loadAddress >= PhysicalMemory::kFlashBase) {
    throw BenchError("the image cannot run in place from the flash window at " + hex(loadAddress, 8) +
                     ": it writes its globals, and the flash is read-only; load it into RAM");
  }
  if (loadAddress % kPageSize != 0 || loadAddress < PhysicalMemory::kRamBase || loadAddress >= kRamEnd ||
      (loadAddress >= kStackRegionBase && loadAddress < kStackRegionEnd)) {
    throw BenchError("the image does not fit the RAM at " + hex(loadAddress, 8) +
                     " (a page-aligned address in RAM, outside the emulator's stack)");
  }
}

// The RAM free for the image at the load address: up to the emulator's stack region
// when that lies above it, else up to the end of the RAM.
void requireRoom(const Pe32Layout& layout, uint32_t loadAddress) {
  // requireLoadAddress has already refused addresses inside the stack region, so one that is not
  // below it lies above it.
  bool belowStack = loadAddress < kStackRegionBase;
  uint32_t limit = belowStack ? kStackRegionBase : kRamEnd;
  // Comparing with the difference avoids loadAddress + sizeOfImage, which a huge size could wrap
  // past zero. With a limit of 0x5000 and a load address of 0x3000, a size of 0x2000 just fits.
  if (layout.sizeOfImage > limit - loadAddress) {
    throw ImageError("the image size " + hex(layout.sizeOfImage, 8) + " at " + hex(loadAddress, 8) + " reaches " +
                     (belowStack ? "the emulator's stack region at " : "the end of the RAM at ") + hex(limit, 8) +
                     " (" + hex(limit - loadAddress, 8) + " bytes are free there)");
  }
}

// The guest pages a section takes: page protections cover whole pages, so two
// sections may not share one.
uint32_t pageExtent(const Pe32Section& section) { return pagesOf(section.virtualSize); }

std::string rvaRange(uint32_t begin, uint32_t end) { return "RVA " + hex(begin, 8) + ".." + hex(end, 8); }

// Sorts pointers, so the layout keeps its own order. After the sort, comparing neighbours is
// enough: if each section starts at or after the end of the one before, no two overlap. With pages
// of 0x1000, a section at 0x1000 of 0x1001 bytes ends at 0x3000, and a next one at 0x2000 is
// refused.
void requireDisjointSections(const Pe32Layout& layout) {
  std::vector<const Pe32Section*> byAddress;
  for (const Pe32Section& section : layout.sections) {
    byAddress.push_back(&section);
  }
  std::sort(byAddress.begin(), byAddress.end(),
            [](const Pe32Section* a, const Pe32Section* b) { return a->virtualAddress < b->virtualAddress; });
  uint32_t headersEnd = pagesOf(layout.sizeOfHeaders);
  // Only the lowest section can be the first to meet the headers, whose last page counts in full.
  if (!byAddress.empty() && byAddress.front()->virtualAddress < headersEnd) {
    throw ImageError("section " + byAddress.front()->name + " at RVA " + hex(byAddress.front()->virtualAddress, 8) +
                     " overlaps the headers (" + rvaRange(0, headersEnd) + ")");
  }
  for (size_t i = 1; i < byAddress.size(); i++) {
    const Pe32Section& before = *byAddress[i - 1];
    const Pe32Section& after = *byAddress[i];
    uint32_t beforeEnd = before.virtualAddress + pageExtent(before);
    if (after.virtualAddress < beforeEnd) {
      throw ImageError("sections " + before.name + " (" + rvaRange(before.virtualAddress, beforeEnd) + ") and " +
                       after.name + " (" + rvaRange(after.virtualAddress, after.virtualAddress + pageExtent(after)) +
                       ") overlap");
    }
  }
}

// The module starts at its entry point, which must be code: the first byte of an
// executable section's loaded extent up to its last.
void requireEntryInCode(const Pe32Layout& layout) {
  uint32_t entry = layout.entryPointRva;
  std::string where = "the entry point (RVA " + hex(entry, 8) + ")";
  for (const Pe32Section& section : layout.sections) {
    // The first test keeps the subtraction from wrapping. The size is the virtual size, not the
    // page extent: a section at 0x1000 of 0x200 bytes takes an entry at 0x11FF but not at 0x1200.
    // Sections are disjoint by now, so the first match decides.
    if (entry >= section.virtualAddress && entry - section.virtualAddress < section.virtualSize) {
      if ((section.characteristics & IMAGE_SCN_MEM_EXECUTE) == 0) {
        throw ImageError(where + " lies in " + section.name + ", which is not executable");
      }
      return;
    }
  }
  throw ImageError(where + (entry < layout.sizeOfHeaders ? " lies in the headers, which are not executable"
                            : entry < layout.sizeOfImage ? " lies in no section of the image"
                                                         : " lies outside the image"));
}

}  // namespace

LoadedImage loadImage(PhysicalMemory& memory, std::span<const uint8_t> bytes, uint32_t loadAddress) {
  Pe32Layout layout = decodePe32(bytes);
  if (layout.machine != IMAGE_FILE_MACHINE_I386) {
    throw ImageError("the image is for machine " + hex(layout.machine, 8) + ", not IA-32 (0x14C)");
  }
  if (layout.subsystem != IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    throw ImageError("the image's subsystem is " + std::to_string(layout.subsystem) +
                     ", not an EFI boot-service driver (11), as which a PEIM is linked");
  }
  if (layout.hasImports) {
    throw ImageError("the image imports functions; a PEIM has no loader to resolve them");
  }
  // The minimum of 4 keeps sizeOfImage - 4 in the relocation check from wrapping.
  if (layout.sizeOfImage < layout.sizeOfHeaders || layout.sizeOfImage < 4) {
    throw ImageError("the image size " + hex(layout.sizeOfImage, 8) + " is smaller than its headers");
  }
  requireLoadAddress(loadAddress);
  requireRoom(layout, loadAddress);
  if (layout.sizeOfHeaders > bytes.size()) {
    throw ImageError("the headers (" + hex(layout.sizeOfHeaders, 8) + " bytes) run past the end of the file");
  }
  for (const Pe32Section& section : layout.sections) {
    // The larger of the two sizes has to fit the image, though only the smaller is copied. The
    // address is compared with the image size first, so the subtraction cannot wrap: in an image
    // of 0x5000 bytes a section at 0x4000 may have up to 0x1000.
    uint32_t extent = std::max(section.virtualSize, section.rawSize);
    if (section.virtualAddress % kPageSize != 0 || section.virtualAddress > layout.sizeOfImage ||
        extent > layout.sizeOfImage - section.virtualAddress) {
      throw ImageError("section " + section.name + " (RVA " + hex(section.virtualAddress, 8) + ", " + hex(extent, 8) +
                       " bytes) does not lie page-aligned inside the image");
    }
    if (section.rawOffset > bytes.size() ||
        std::min(section.rawSize, section.virtualSize) > bytes.size() - section.rawOffset) {
      throw ImageError("section " + section.name + " runs past the end of the file");
    }
  }
  requireDisjointSections(layout);
  requireEntryInCode(layout);
  // At its linked address the image needs no relocation, so an empty list matters only elsewhere.
  if (loadAddress != layout.imageBase && layout.relocations.empty()) {
    throw ImageError("the image is linked at " + hex(layout.imageBase, 8) +
                     " and has no base relocations, so it cannot run at " + hex(loadAddress, 8) +
                     ", where the bench loads it");
  }
  for (uint32_t rva : layout.relocations) {
    // A relocation patches 4 bytes, so in an image of 0x3000 bytes the last RVA allowed is 0x2FFC.
    if (rva > layout.sizeOfImage - 4) {
      throw ImageError("a base relocation at RVA " + hex(rva, 8) + " lies outside the image");
    }
  }

  auto* image = static_cast<uint8_t*>(memory.translate(loadAddress));
  // Comes before the copies: whatever they do not cover, such as zero-initialized data and the
  // gaps between sections, must read as zero and not as what the RAM held.
  std::memset(image, 0, pagesOf(layout.sizeOfImage));
  std::memcpy(image, bytes.data(), layout.sizeOfHeaders);
  LoadedImage loaded{loadAddress, layout.imageBase, layout.sizeOfImage, loadAddress + layout.entryPointRva, {}};
  for (const Pe32Section& section : layout.sections) {
    // The smaller size is right both ways. Raw 0x200 with virtual 0x150 drops the file padding,
    // and raw 0x200 with virtual 0x500 leaves 0x300 bytes zero from the clearing above.
    std::memcpy(image + section.virtualAddress, bytes.data() + section.rawOffset,
                std::min(section.rawSize, section.virtualSize));
    loaded.sections.push_back({section.name, loadAddress + section.virtualAddress, pageExtent(section),
                               (section.characteristics & IMAGE_SCN_MEM_WRITE) != 0,
                               (section.characteristics & IMAGE_SCN_MEM_EXECUTE) != 0});
  }
  // Unsigned, so loading below the linked base works by wrapping: linked at 0x400000 and loaded at
  // 0x300000, the delta is 0xFFF00000, and a word 0x401000 becomes 0x301000.
  uint32_t delta = loadAddress - layout.imageBase;
  for (uint32_t rva : layout.relocations) {
    uint32_t word;
    // The words are patched in RAM, so the sections must be in place first. memcpy is used because
    // a relocated word need not be aligned.
    std::memcpy(&word, image + rva, 4);
    word += delta;
    std::memcpy(image + rva, &word, 4);
  }
  return loaded;
}

}  // namespace sim
