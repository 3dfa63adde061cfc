#include "emu/GuestMemory.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/Text.h"
#include "context/Context.h"
#include "context/Memory.h"
#include "emu/GuestLayout.h"
#include "emu/GuestProcessor.h"
#include "emu/ImageLoader.h"

namespace sim {

namespace {

using namespace emu_layout;

constexpr uint8_t kHlt = 0xF4;
constexpr uint32_t kStackPaint = 0x5AA5C33C;
constexpr uint32_t kGuardAlignment = 0x10000;

}  // namespace

GuestMemory::GuestMemory(GuestProcessor& processor, Context& context, const LoadedImage& image)
    : processor_(processor), context_(context) {
  uc_engine* uc = processor.unicorn();
  PhysicalMemory& memory = context.memory();
  processor.check(uc_mem_map_ptr(uc, PhysicalMemory::kRamBase, PhysicalMemory::kRamSize, UC_PROT_READ | UC_PROT_WRITE,
                                 memory.translate(PhysicalMemory::kRamBase)),
                  "map the RAM");
  // The code is executable and read-only: no store changes what the scan decoded.
  // Writable and executable at once is nothing.
  for (const LoadedSection& section : image.sections) {
    uint32_t perms = UC_PROT_READ | (section.executable ? UC_PROT_EXEC : section.writable ? UC_PROT_WRITE : 0);
    processor.check(uc_mem_protect(uc, section.address, section.size, perms), "protect a section of the image");
  }
  processor.check(uc_mem_protect(uc, image.base, kPageSize, UC_PROT_READ), "protect the image headers");
  // A stack that overflows its region meets memory nothing may touch, down to the image.
  // Protected in two parts, from the first 64 KiB boundary above the image first: in one
  // part from the image's end, the engine takes half as long again over the default
  // boot (measured: the same 13.7 million stores through its slow path, each dearer;
  // a matter of how it splits its regions, not of what the guest does).
  uint32_t imageEnd = image.base + ((image.size + kPageSize - 1) & ~(kPageSize - 1));
  uint32_t boundary = std::min((imageEnd + kGuardAlignment - 1) & ~(kGuardAlignment - 1), kStackBase);
  if (imageEnd < kStackBase) {
    if (boundary < kStackBase) {
      processor.check(uc_mem_protect(uc, boundary, kStackBase - boundary, UC_PROT_NONE), "guard the stack");
    }
    if (imageEnd < boundary) {
      processor.check(uc_mem_protect(uc, imageEnd, boundary - imageEnd, UC_PROT_NONE), "guard the stack");
    }
    guardBase_ = imageEnd;
  }
  processor.check(uc_mem_map_ptr(uc, PhysicalMemory::kFlashBase, PhysicalMemory::kFlashSize, UC_PROT_READ,
                                 memory.translate(PhysicalMemory::kFlashBase)),
                  "map the flash window");
  processor.check(uc_mem_map(uc, kShadowBase, kTrapBase - kShadowBase, UC_PROT_READ), "map the interface copies");
  processor.check(uc_mem_map(uc, kTrapBase, kTrapSize, UC_PROT_READ | UC_PROT_EXEC), "map the traps");
  std::vector<uint8_t> halts(kTrapSize, kHlt);
  processor.check(uc_mem_write(uc, kTrapBase, halts.data(), halts.size()), "fill the traps");
  // Every other address is a register of the machine's memory-mapped space; the
  // first page stays unmapped, so that a null pointer faults.
  mmioWindows_ = {MmioWindow{this, kPageSize}, MmioWindow{this, PhysicalMemory::kRamBase + PhysicalMemory::kRamSize}};
  mapMmio(mmioWindows_[0], kShadowBase);
  mapMmio(mmioWindows_[1], PhysicalMemory::kFlashBase);
  processor.hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(onInvalidMemory), this, 1, 0);
}

bool GuestMemory::sharedWithModule(uint32_t address) const { return address != 0 && context_.memory().isRam(address); }

void GuestMemory::paintStack(uint32_t below) {
  auto* words = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(kStackBase));
  std::fill(words, words + (below - kStackBase) / 4, kStackPaint);
}

uint32_t GuestMemory::lowestStackWritten(uint32_t top) const {
  auto* words = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(kStackBase));
  for (uint32_t i = 0; i < (top - kStackBase) / 4; i++) {
    if (words[i] != kStackPaint) {
      return kStackBase + 4 * i;
    }
  }
  return top;
}

void GuestMemory::mapMmio(MmioWindow& window, uint32_t end) {
  processor_.check(
      uc_mmio_map(processor_.unicorn(), window.base, end - window.base, onMmioRead, &window, onMmioWrite, &window),
      "map the memory-mapped registers");
}

uint64_t GuestMemory::onMmioRead(uc_engine*, uint64_t offset, unsigned size, void* window) {
  const MmioWindow& at = *static_cast<MmioWindow*>(window);
  return at.memory->processor_.guarded(
      [&] { return at.memory->context_.mmioRead(static_cast<uint32_t>(at.base + offset), size); });
}

void GuestMemory::onMmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* window) {
  const MmioWindow& at = *static_cast<MmioWindow*>(window);
  at.memory->processor_.guarded([&] {
    at.memory->context_.mmioWrite(static_cast<uint32_t>(at.base + offset), size, static_cast<uint32_t>(value));
    return 0u;
  });
}

bool GuestMemory::onInvalidMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self) {
  auto& memory = *static_cast<GuestMemory*>(self);
  GuestProcessor& processor = memory.processor_;
  auto at = static_cast<uint32_t>(address);
  std::string where = hex(at, 8) + " (" + std::to_string(size) + " bytes)";
  bool fetch = type == UC_MEM_FETCH_PROT || type == UC_MEM_FETCH_UNMAPPED;
  if (fetch) {
    processor.fault("jumped to " + hex(at, 8) + ", where there is no code of the image", "#PF");
  } else if (at >= memory.guardBase_ && at < kStackBase) {
    processor.fault("overflowed its stack region of " + hex(kStackSize, 8) + " bytes at " + where, "#PF");
  } else if (type == UC_MEM_WRITE_PROT && at >= PhysicalMemory::kFlashBase) {
    processor.fault("wrote to the flash window at " + where + ", which is read-only", "#PF");
  } else if (type == UC_MEM_WRITE_PROT && at >= kShadowBase && at < kTrapBase + kTrapSize) {
    processor.fault("wrote to the bench's interface copies and traps at " + where + ", which are read-only", "#PF");
  } else if (type == UC_MEM_WRITE_PROT) {
    processor.fault("wrote to a read-only section of the image at " + where, "#PF");
  } else if (type == UC_MEM_READ_UNMAPPED) {
    processor.fault("read unmapped memory at " + where, "#PF");
  } else if (type == UC_MEM_WRITE_UNMAPPED) {
    processor.fault("wrote unmapped memory at " + where, "#PF");
  } else {
    processor.fault("accessed memory it may not at " + where, "#PF");
  }
  return false;
}

}  // namespace sim
