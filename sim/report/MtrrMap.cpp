/*
 * Works out the memory type of each address range from the MTRR values in the processor state. The
 * edges of the enabled variable ranges cut the address space into pieces, typeAt decides the type
 * at the start of a piece, and neighbours of equal type are merged. Fixed ranges, when enabled, go
 * first and cover everything below 1 MiB.
 */
#include "report/MtrrMap.h"

#include <algorithm>
#include <set>

namespace sim {

namespace {

constexpr uint64_t kAddressSpace = 1ull << 36;
constexpr uint64_t kAddressMask = kAddressSpace - 1;
// Drops the low 12 bits, where a base keeps its type and a mask its enable bit.
constexpr uint64_t kPageMask = kAddressMask & ~0xFFFull;

struct Variable {
  uint64_t base;
  uint64_t mask;
  uint8_t type;
};

uint64_t msr(const CpuState& cpu, uint32_t index) {
  auto at = cpu.msrs.find(index);
  return at == cpu.msrs.end() ? 0 : at->second;
}

// Collects the distinct types that match, so two overlapping ranges of one type count as one. WB
// with WC, for example, has no defined result.
std::string typeAt(uint64_t address, const std::vector<Variable>& variables, uint8_t defaultType) {
  std::set<uint8_t> types;
  for (const Variable& v : variables) {
    if ((address & v.mask) == (v.base & v.mask)) {
      types.insert(v.type);
    }
  }
  if (types.empty()) {
    return memoryTypeName(defaultType);
  }
  if (types.count(0) != 0) {
    return memoryTypeName(0);
  }
  if (types == std::set<uint8_t>{4, 6}) {
    return memoryTypeName(4);
  }
  return types.size() == 1 ? memoryTypeName(*types.begin()) : "undefined (overlap)";
}

}  // namespace

std::string memoryTypeName(uint8_t type) {
  switch (type) {
    case 0: return "UC";
    case 1: return "WC";
    case 4: return "WT";
    case 5: return "WP";
    case 6: return "WB";
  }
  return "reserved type " + std::to_string(type);
}

std::vector<MemoryTypeRange> effectiveMemoryMap(const CpuState& cpu) {
  std::vector<MemoryTypeRange> map;
  uint64_t defType = msr(cpu, 0x2FF);
  if ((defType & (1u << 11)) == 0) {
    return map;
  }
  // Merges with the last range only, so pieces must arrive in ascending order.
  auto append = [&](uint64_t start, uint64_t end, const std::string& type) {
    if (!map.empty() && map.back().end == start && map.back().type == type) {
      map.back().end = end;
    } else {
      map.push_back({start, end, type});
    }
  };

  uint32_t count = static_cast<uint32_t>(msr(cpu, 0xFE) & 0xFF);
  std::vector<Variable> variables;
  std::set<uint64_t> edges{0, kAddressSpace};
  for (uint32_t i = 0; i < count; i++) {
    uint64_t base = msr(cpu, 0x200 + 2 * i);
    uint64_t mask = msr(cpu, 0x201 + 2 * i);
    if ((mask & (1u << 11)) == 0) {
      continue;
    }
    Variable v{base & kPageMask, mask & kPageMask, static_cast<uint8_t>(base & 0xFF)};
    variables.push_back(v);
    // A contiguous mask matches one block; its edges split the map.
    uint64_t start = v.base & v.mask;
    // For mask 0xFC0000000 the cleared bits give 0x3FFFFFFF, plus one is 1 GiB; base 0xC0000000
    // then has edges at 3 and 4 GiB.
    uint64_t size = (~v.mask & kAddressMask) + 1;
    edges.insert(start);
    edges.insert(std::min(start + size, kAddressSpace));
  }

  uint64_t first = 0;
  if ((defType & (1u << 10)) != 0) {
    for (const FixedRangeMtrr& row : kFixedRangeMtrrs) {
      uint64_t types = msr(cpu, row.msr);
      for (uint32_t sub = 0; sub < 8; sub++) {
        uint64_t start = row.base + uint64_t{sub} * row.subRange;
        // One byte per sub-range, the lowest byte for the lowest addresses.
        append(start, start + row.subRange, memoryTypeName(static_cast<uint8_t>(types >> (8 * sub))));
      }
    }
    first = 0x100000;
    // Makes 1 MiB an edge, so the walk below starts exactly there even inside a larger variable
    // range.
    edges.insert(first);
  }
  uint8_t defaultType = static_cast<uint8_t>(defType & 0xFF);
  for (auto it = edges.lower_bound(first); std::next(it) != edges.end(); ++it) {
    append(*it, *std::next(it), typeAt(*it, variables, defaultType));
  }
  return map;
}

}  // namespace sim
