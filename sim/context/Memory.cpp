#include "context/Memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/Outcome.h"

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

// Where the top 32 MiB of the 4 GiB space live on the host, just above the RAM: the
// memory below the flash window, then the window, in one piece as in the address
// space, so that bytes that run from one into the other are where they should be.
constexpr uint32_t kBelowFlashHostAddress = PhysicalMemory::kRamBase + PhysicalMemory::kRamSize;
constexpr uint32_t kTopSize = PhysicalMemory::kBelowFlashSize + PhysicalMemory::kFlashSize;

// A fresh boot finds the memory zero. Only the pages an earlier machine of this
// process touched are in memory, and only those are cleared (a page that reads as
// zero already is left alone): cheaper than dropping them all and taking a page fault
// for each again, which is what a sweep of many boots would pay.
void clear(uint8_t* memory, uint32_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident(size / page);
  if (mincore(memory, size, resident.data()) != 0) {
    madvise(memory, size, MADV_DONTNEED);
    return;
  }
  static const std::vector<uint8_t> zero(page, 0);
  for (size_t i = 0; i < resident.size(); i++) {
    uint8_t* at = memory + i * page;
    if ((resident[i] & 1) != 0 && std::memcmp(at, zero.data(), page) != 0) {
      std::memset(at, 0, page);
    }
  }
}

}  // namespace

PhysicalMemory::PhysicalMemory() {
  static uint8_t* ram = mapFixed(kRamBase, kRamSize, "RAM");
  static uint8_t* top = [] {
    uint8_t* at = mapFixed(kBelowFlashHostAddress, kTopSize, "top of the address space");
    mprotect(at + kBelowFlashSize, kFlashSize, PROT_READ);
    return at;
  }();
  clear(ram, kRamSize);
  clear(top, kBelowFlashSize);
  belowFlash_ = top;
  flash_ = top + kBelowFlashSize;
}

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
  if (address >= kBelowFlashBase) {
    return belowFlash_ + (address - kBelowFlashBase);
  }
  return nullptr;
}

size_t PhysicalMemory::reachable(const void* pointer, size_t length, bool write) const {
  auto at = reinterpret_cast<uintptr_t>(pointer);
  auto upTo = [&](uintptr_t start, uintptr_t size) { return std::min<size_t>(length, start + size - at); };
  if (at >= kRamBase && at - kRamBase < kRamSize) {
    return upTo(kRamBase, kRamSize);
  }
  auto top = reinterpret_cast<uintptr_t>(belowFlash_);
  if (at >= top && at - top < kTopSize) {
    bool inFlash = at - top >= kBelowFlashSize;
    return !write ? upTo(top, kTopSize) : inFlash ? 0 : upTo(top, kBelowFlashSize);
  }
  return length;
}

uint32_t PhysicalMemory::physicalOf(const void* pointer) const {
  auto* byte = static_cast<const uint8_t*>(pointer);
  if (byte >= flash_ && byte < flash_ + kFlashSize) {
    return kFlashBase + static_cast<uint32_t>(byte - flash_);
  }
  if (byte >= belowFlash_ && byte < belowFlash_ + kBelowFlashSize) {
    return kBelowFlashBase + static_cast<uint32_t>(byte - belowFlash_);
  }
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

void PhysicalMemory::fillFlash(uint32_t offset, std::span<const uint8_t> bytes) {
  if (offset > kFlashSize || bytes.size() > kFlashSize - offset) {
    throw BenchError("a write past the end of the flash window");
  }
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t first = reinterpret_cast<uintptr_t>(flash_ + offset) & ~(page - 1);
  size_t length = reinterpret_cast<uintptr_t>(flash_ + offset + bytes.size()) - first;
  mprotect(reinterpret_cast<void*>(first), length, PROT_READ | PROT_WRITE);
  std::memcpy(flash_ + offset, bytes.data(), bytes.size());
  mprotect(reinterpret_cast<void*>(first), length, PROT_READ);
}

void PhysicalMemory::fillBelowFlash(uint32_t address, std::span<const uint8_t> bytes) {
  if (address < kBelowFlashBase || address - kBelowFlashBase > kBelowFlashSize ||
      bytes.size() > kBelowFlashSize - (address - kBelowFlashBase)) {
    throw BenchError("a write outside the memory below the flash window");
  }
  std::memcpy(belowFlash_ + (address - kBelowFlashBase), bytes.data(), bytes.size());
}

}  // namespace sim
