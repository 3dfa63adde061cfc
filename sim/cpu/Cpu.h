// The processor as the module sees it: control registers, MSRs, CPUID, the interrupt
// flag, the descriptor-table registers and the cache instructions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "Clock.h"
#include "hw/Primitives.h"

namespace sim {

struct CpuidLeaf {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

struct CpuState {
  uint32_t cr0 = 0;
  uint32_t cr3 = 0;
  uint32_t cr4 = 0;
  uint32_t eflags = 0x2;  // bit 1 always reads 1
  IA32_DESCRIPTOR idtr{};
  IA32_DESCRIPTOR gdtr{};
  Counter tsc{0};
  std::map<uint32_t, uint64_t> msrs;  // only the MSRs the processor has
  std::map<uint32_t, CpuidLeaf> cpuid;
  uint64_t writeBackInvalidates = 0;
  uint64_t invalidates = 0;
  uint64_t gdtLoads = 0;
};

}  // namespace sim
