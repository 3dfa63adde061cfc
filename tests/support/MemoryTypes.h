// The memory type the processor gives a physical address under the MTRRs it holds,
// worked out from the MSR values by the processor manual's rules, with no help from
// the module: MTRRs off means uncacheable; below 1 MiB with fixed ranges on, the fixed
// range decides; otherwise every valid variable range whose masked base equals the
// masked address (bits 35..12) applies, uncacheable wins over every type, write-through
// over write-back, equal types agree, anything else is undefined; no match gives the
// default type.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace bench_test {

namespace memory_type {
constexpr uint8_t UC = 0;
constexpr uint8_t WC = 1;
constexpr uint8_t WT = 4;
constexpr uint8_t WP = 5;
constexpr uint8_t WB = 6;
constexpr uint8_t Undefined = 0xFF;  // overlapping ranges whose combination the manual leaves undefined
}  // namespace memory_type

inline std::string memoryTypeName(uint8_t type) {
  switch (type) {
    case memory_type::UC: return "UC";
    case memory_type::WC: return "WC";
    case memory_type::WT: return "WT";
    case memory_type::WP: return "WP";
    case memory_type::WB: return "WB";
    case memory_type::Undefined: return "undefined";
  }
  return "reserved type " + std::to_string(type);
}

inline uint8_t effectiveMemoryType(const std::map<uint32_t, uint64_t>& msrs, uint64_t address) {
  auto msr = [&](uint32_t index) -> uint64_t {
    auto at = msrs.find(index);
    return at != msrs.end() ? at->second : 0;
  };
  constexpr uint32_t kCapabilities = 0xFE;
  constexpr uint32_t kDefaultType = 0x2FF;
  constexpr uint32_t kFirstPhysBase = 0x200;
  constexpr uint64_t kEnable = 1u << 11;
  constexpr uint64_t kFixedEnable = 1u << 10;
  constexpr uint64_t kValid = 1u << 11;
  constexpr uint64_t kAddressBits = 0x0000000FFFFFF000ull;  // bits 35..12

  uint64_t defaultType = msr(kDefaultType);
  if ((defaultType & kEnable) == 0) {
    return memory_type::UC;
  }

  if ((defaultType & kFixedEnable) != 0 && address < 0x100000) {
    // 0x00000..0x7FFFF in 64 KiB units, 0x80000..0xBFFFF in 16 KiB, 0xC0000..0xFFFFF in 4 KiB.
    uint32_t index;
    uint32_t byte;
    if (address < 0x80000) {
      index = 0x250;
      byte = static_cast<uint32_t>(address >> 16);
    } else if (address < 0xC0000) {
      uint32_t unit = static_cast<uint32_t>((address - 0x80000) >> 14);
      index = 0x258 + unit / 8;
      byte = unit % 8;
    } else {
      uint32_t unit = static_cast<uint32_t>((address - 0xC0000) >> 12);
      index = 0x268 + unit / 8;
      byte = unit % 8;
    }
    return static_cast<uint8_t>(msr(index) >> (8 * byte));
  }

  uint32_t variableCount = static_cast<uint32_t>(msr(kCapabilities) & 0xFF);
  bool matched = false;
  bool anyUncacheable = false;
  bool onlyWriteThroughAndBack = true;
  bool allSame = true;
  uint8_t first = 0;
  bool anyWriteThrough = false;
  for (uint32_t n = 0; n < variableCount; n++) {
    uint64_t base = msr(kFirstPhysBase + 2 * n);
    uint64_t mask = msr(kFirstPhysBase + 2 * n + 1);
    if ((mask & kValid) == 0) {
      continue;
    }
    uint64_t compare = mask & kAddressBits;
    if ((address & compare) != (base & compare)) {
      continue;
    }
    auto type = static_cast<uint8_t>(base & 0xFF);
    if (!matched) {
      first = type;
    }
    allSame = allSame && type == first;
    anyUncacheable = anyUncacheable || type == memory_type::UC;
    anyWriteThrough = anyWriteThrough || type == memory_type::WT;
    onlyWriteThroughAndBack = onlyWriteThroughAndBack && (type == memory_type::WT || type == memory_type::WB);
    matched = true;
  }
  if (!matched) {
    return static_cast<uint8_t>(defaultType & 0xFF);
  }
  if (anyUncacheable) {
    return memory_type::UC;
  }
  if (allSame) {
    return first;
  }
  if (onlyWriteThroughAndBack && anyWriteThrough) {
    return memory_type::WT;
  }
  return memory_type::Undefined;
}

}  // namespace bench_test
