// The memory the module reaches through pointers: the RAM that holds the PEI
// Foundation's data (services table, IDT, HOB list, pool and pages), the flash
// window at the top of the 4 GiB space, and the memory below it from 0xFE000000 on,
// where an earlier stage may leave a descriptor table (empty unless the board places
// one there).
//
// On the bench a pointer is a physical address, as on the target: the RAM is mapped
// at the same host address in every process, so every address the module sees (and
// every trace) is the same from run to run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

class PhysicalMemory {
 public:
  static constexpr uint32_t kRamBase = 0x10000000;
  static constexpr uint32_t kRamSize = 0x08000000;  // 128 MiB
  static constexpr uint32_t kFlashBase = 0xFFD00000;
  static constexpr uint32_t kFlashSize = 0x00300000;  // 0xFFD00000..0xFFFFFFFF
  static constexpr uint32_t kBelowFlashBase = 0xFE000000;
  static constexpr uint32_t kBelowFlashSize = kFlashBase - kBelowFlashBase;

  PhysicalMemory();
  ~PhysicalMemory() = default;
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  // The host pointer for a physical address, or nullptr when no memory is there.
  void* translate(uint32_t address) const;
  bool isRam(uint32_t address, uint32_t length = 1) const;
  // The physical address of a host pointer into the RAM or the flash; other host
  // memory (the module's stack and globals) is its own address.
  uint32_t physicalOf(const void* pointer) const;
  // How many of the `length` bytes from `pointer` on the memory it points into holds:
  // the RAM ends at its size, the memory below the flash window runs on into the window,
  // which ends at 4 GiB and takes no writes. Host memory of the module (its stack and
  // globals) holds them all.
  size_t reachable(const void* pointer, size_t length, bool write) const;

  std::span<const uint8_t> flash() const { return {flash_, kFlashSize}; }
  // Flash is read-only to the module; the board fills it before the boot, opening only
  // the pages it writes for as long as it writes them.
  void fillFlash(uint32_t offset, std::span<const uint8_t> bytes);
  // Bytes the board places below the flash window before the boot.
  void fillBelowFlash(uint32_t address, std::span<const uint8_t> bytes);

 private:
  uint8_t* flash_;
  uint8_t* belowFlash_;
};

}  // namespace sim
