#include "Memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Outcome.h"

namespace sim {

namespace {

// The RAM mapping is made once per process and cleared for every machine.
uint8_t* mapRam() {
  static uint8_t* ram = [] {
    void* at = mmap(reinterpret_cast<void*>(PhysicalMemory::kRamBase), PhysicalMemory::kRamSize,
                    PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != reinterpret_cast<void*>(PhysicalMemory::kRamBase)) {
      throw BenchError(std::string("cannot map the simulated RAM at 0x10000000: ") + std::strerror(errno));
    }
    return static_cast<uint8_t*>(at);
  }();
  return ram;
}

}  // namespace

PhysicalMemory::PhysicalMemory() {
  uint8_t* ram = mapRam();
  // Dropping the pages gives zero-filled ones at the next touch.
  madvise(ram, kRamSize, MADV_DONTNEED);
  void* flash = mmap(nullptr, kFlashSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (flash == MAP_FAILED) {
    throw BenchError("cannot allocate the flash image");
  }
  flash_ = static_cast<uint8_t*>(flash);
}

PhysicalMemory::~PhysicalMemory() { munmap(flash_, kFlashSize); }

bool PhysicalMemory::isRam(uint32_t address, uint32_t length) const {
  return address >= kRamBase && length <= kRamSize && address - kRamBase <= kRamSize - length;
}

void* PhysicalMemory::translate(uint32_t address) const {
  if (isRam(address)) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  }
  if (address >= kFlashBase) {
    return flash_ + (address - kFlashBase);
  }
  return nullptr;
}

void PhysicalMemory::protectFlash() { mprotect(flash_, kFlashSize, PROT_READ); }

}  // namespace sim
