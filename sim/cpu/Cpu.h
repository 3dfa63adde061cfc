// The processor as the module sees it: control registers, MSRs, CPUID, the interrupt
// flag, the descriptor-table registers and the cache instructions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "base/Clock.h"
#include "hw/Primitives.h"

namespace sim {

struct CpuidLeaf {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The fixed-range MTRRs, in MSR order: each holds the memory types of eight sub-ranges
// of `subRange` bytes from `base`.
struct FixedRangeMtrr {
  uint32_t msr;
  uint32_t base;
  uint32_t subRange;
  const char* name;
};
inline constexpr FixedRangeMtrr kFixedRangeMtrrs[] = {
    {0x250, 0x00000, 0x10000, "IA32_MTRR_FIX64K_00000"}, {0x258, 0x80000, 0x4000, "IA32_MTRR_FIX16K_80000"},
    {0x259, 0xA0000, 0x4000, "IA32_MTRR_FIX16K_A0000"},  {0x268, 0xC0000, 0x1000, "IA32_MTRR_FIX4K_C0000"},
    {0x269, 0xC8000, 0x1000, "IA32_MTRR_FIX4K_C8000"},   {0x26A, 0xD0000, 0x1000, "IA32_MTRR_FIX4K_D0000"},
    {0x26B, 0xD8000, 0x1000, "IA32_MTRR_FIX4K_D8000"},   {0x26C, 0xE0000, 0x1000, "IA32_MTRR_FIX4K_E0000"},
    {0x26D, 0xE8000, 0x1000, "IA32_MTRR_FIX4K_E8000"},   {0x26E, 0xF0000, 0x1000, "IA32_MTRR_FIX4K_F0000"},
    {0x26F, 0xF8000, 0x1000, "IA32_MTRR_FIX4K_F8000"},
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
