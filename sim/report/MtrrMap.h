// The memory map the MTRRs of the simulated processor describe, as the processor
// applies them: the fixed ranges below 1 MiB, the variable ranges (UC wins over every
// other type, WT over WB), the default type elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/Cpu.h"

namespace sim {

struct MemoryTypeRange {
  uint64_t start;
  uint64_t end;  // one past the last byte
  std::string type;
};

std::string memoryTypeName(uint8_t type);

// Over the 36-bit physical address space; empty when the MTRRs are disabled.
std::vector<MemoryTypeRange> effectiveMemoryMap(const CpuState& cpu);

}  // namespace sim
