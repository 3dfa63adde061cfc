#include "Memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Outcome.h"

namespace sim {

namespace {

// The host memory of the simulated RAM and flash is mapped once per process, at the
// same addresses in every process, so that no host address that reaches a trace or a
// report differs from run to run.
uint8_t* mapFixed(uint32_t address, uint32_t size, const char* what) {
  void* at = mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (at != reinterpret_cast<void*>(static_cast<uintptr_t>(address))) {
    throw BenchError(std::string("cannot map the simulated ") + what + ": " + std::strerror(errno));
  }
  return static_cast<uint8_t*>(at);
}

// Where the flash window's content lives on the host, just above the RAM.
constexpr uint32_t kFlashHostAddress = PhysicalMemory::kRamBase + PhysicalMemory::kRamSize;

}  // namespace

PhysicalMemory::PhysicalMemory() {
  static uint8_t* ram = mapFixed(kRamBase, kRamSize, "RAM");
  static uint8_t* flash = mapFixed(kFlashHostAddress, kFlashSize, "flash");
  // Dropping the pages gives zero-filled ones at the next touch.
  madvise(ram, kRamSize, MADV_DONTNEED);
  mprotect(flash, kFlashSize, PROT_READ | PROT_WRITE);
  flash_ = flash;
}

PhysicalMemory::~PhysicalMemory() = default;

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

uint32_t PhysicalMemory::physicalOf(const void* pointer) const {
  auto* byte = static_cast<const uint8_t*>(pointer);
  if (byte >= flash_ && byte < flash_ + kFlashSize) {
    return kFlashBase + static_cast<uint32_t>(byte - flash_);
  }
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

void PhysicalMemory::protectFlash() { mprotect(flash_, kFlashSize, PROT_READ); }

}  // namespace sim
