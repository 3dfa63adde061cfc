// The guest's memory as the image sees it:
//  - the bench's RAM at its own address, so that a pointer means the same to the module
//    and to the bench, readable and writable but not executable; the image's sections
//    in it protected as their flags say (code executable and read-only), its headers
//    read-only, and the whole region between the image and the stack region out of
//    reach, so that a stack that overflows meets it however large the frame;
//  - the flash window, read-only;
//  - guest-only memory below the RAM: the copies of other modules' interfaces
//    (read-only) and the trap page, a HLT at each trap address (read-only, executable);
//  - every other address but the first page (a null pointer faults) the machine's
//    memory-mapped space, reached with the width the instruction used.
// An access the module may not make is a fault that says what it reached. The stack
// region is painted before each call, so that what a call wrote can be read back.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>

#include "emu/GuestLayout.h"

namespace sim {

class Context;
class GuestProcessor;
struct LoadedImage;

class GuestMemory {
 public:
  GuestMemory(GuestProcessor& processor, Context& context, const LoadedImage& image);
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  // A pointer of the bench that means the same to the module: into the RAM, which
  // both see at its own address. (A host address in the range of the flash window,
  // such as the bench's stack, means something else to the module.)
  bool sharedWithModule(uint32_t address) const;

  // Paints the stack region below `below`.
  void paintStack(uint32_t below);
  // The lowest stack address written since the region below `top` was painted.
  uint32_t lowestStackWritten(uint32_t top) const;

 private:
  // A range of the memory-mapped space, as its read and write callbacks see it.
  struct MmioWindow {
    GuestMemory* memory;
    uint32_t base;
  };

  void mapMmio(MmioWindow& window, uint32_t end);
  static uint64_t onMmioRead(uc_engine*, uint64_t offset, unsigned size, void* window);
  static void onMmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* window);
  static bool onInvalidMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self);

  GuestProcessor& processor_;
  Context& context_;  // the machine's, whose spaces the guest's accesses reach
  std::array<MmioWindow, 2> mmioWindows_{};
  uint32_t guardBase_ = emu_layout::kStackBase;  // the region below the stack that nothing may touch
};

}  // namespace sim
