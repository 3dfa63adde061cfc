// The fixed sequences of the port-0x17 and port-0x18 units, as the units see them:
// one write transaction per row, register and value as the hardware's documentation
// lists them.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace bench_test {

// A write transaction as the units saw it.
struct SidebandWrite {
  uint8_t port;
  uint32_t reg;
  uint32_t value;
  bool operator==(const SidebandWrite&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SidebandWrite& w) {
  return out << std::hex << "{port 0x" << int{w.port} << ", 0x" << w.reg << " <- 0x" << w.value << "}";
}

inline std::vector<SidebandWrite> operator+(std::vector<SidebandWrite> first,
                                            const std::vector<SidebandWrite>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The port-0x18 sequence; steppings 0 and 1 differ in three values.
inline std::vector<SidebandWrite> port18Sequence(bool earlyStepping) {
  return {{0x18, 0x0000, 0x30000000},
          {0x18, 0x9700, 0x00000001},
          {0x18, 0x9704, earlyStepping ? 0x1Bu : 0x03u},
          {0x18, 0x9708, earlyStepping ? 0x1Au : 0x02u},
          {0x18, 0x970C, earlyStepping ? 0x19u : 0x01u},
          {0x18, 0x9C00, 0x00000001},
          {0x18, 0x9C04, 0x00002728},
          {0x18, 0x9C08, 0x00002829},
          {0x18, 0x9C0C, 0x0000292A},
          {0x18, 0x9900, 0x00000001},
          {0x18, 0x9904, 0x00000001},
          {0x18, 0x9908, 0x00000102},
          {0x18, 0x990C, 0x00000203},
          {0x18, 0x0080, 0x00000001},
          {0x18, 0x0084, 0x00000001},
          {0x18, 0x0088, 0x00000102},
          {0x18, 0x008C, 0x00000203},
          {0x18, 0x00A8, 0x00000006}};
}

// The port-0x17 sequence: two writes, then `inside` (the port-0x18 sequence), then the rest.
inline std::vector<SidebandWrite> port17Sequence(const std::vector<SidebandWrite>& inside) {
  std::vector<SidebandWrite> closing = {
      {0x17, 0x1004, 0x3FFF0040}, {0x17, 0x1100, 0x00000005}, {0x17, 0x1140, 0x00000001}, {0x17, 0x1180, 0x00000001},
      {0x17, 0x11C0, 0x00000002}, {0x17, 0x1004, 0x3FFF0000}, {0x17, 0x2004, 0x408D4102}, {0x17, 0x2100, 0x00020000},
      {0x17, 0x2104, 0x00020000}, {0x17, 0x2108, 0x00020000}, {0x17, 0x210C, 0},          {0x17, 0x2110, 0},
      {0x17, 0x2114, 0},          {0x17, 0x2118, 0},          {0x17, 0x211C, 0},          {0x17, 0x2120, 0},
      {0x17, 0x2008, 0},          {0x17, 0x200C, 0},          {0x17, 0x2004, 0x008D0202}, {0x17, 0x1004, 0x00000080}};
  return std::vector<SidebandWrite>{{0x17, 0x1004, 0}, {0x17, 0x2004, 0x008D2000}} + inside + closing;
}

// A recorded pass from the given entry number: each write becomes its record word to
// register 0x0000 and its value to 0x0004, and a closing write to 0x0008 follows.
inline std::vector<SidebandWrite> recordedPort18Sequence(uint16_t first, bool earlyStepping) {
  std::vector<SidebandWrite> writes = port18Sequence(earlyStepping);
  uint16_t closing = static_cast<uint16_t>(first + writes.size());
  writes.push_back({0x18, 0x0008, ((closing & 0xFFu) | 0x100u) << 8});
  std::vector<SidebandWrite> recorded;
  uint16_t sequence = first;
  for (const SidebandWrite& w : writes) {
    recorded.push_back({0x18, 0x0000, (uint32_t{sequence++} << 16) | 0x8000 | ((w.reg >> 2) & 0x3FFF)});
    recorded.push_back({0x18, 0x0004, w.value});
  }
  return recorded;
}

// The three registers of port 0x17 that describe the unit's buffer: its base, 0, N / 2.
inline std::vector<SidebandWrite> bufferWrites(uint32_t base, uint32_t size) {
  return {{0x17, 0x201C, base}, {0x17, 0x2020, 0}, {0x17, 0x2024, size}};
}

}  // namespace bench_test
