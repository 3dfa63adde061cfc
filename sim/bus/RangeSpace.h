// An address space made of ranges that decoders claim: memory-mapped registers or
// I/O ports. A range can move, as a base-address register moves it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bus/Decoder.h"

namespace sim {

class RangeSpace {
 public:
  void map(uint32_t base, uint32_t size, Decoder& decoder);
  void unmap(Decoder& decoder);

  // Accesses must lie inside one range; anything else is not decoded.
  std::optional<uint32_t> read(uint32_t address, unsigned width, AccessNote& note);
  bool write(uint32_t address, unsigned width, uint32_t value, AccessNote& note);

  // Where the ranges are mapped now, in address order.
  struct Window {
    uint32_t base;
    uint32_t size;
  };
  std::vector<Window> windows() const;

 private:
  struct Range {
    uint32_t base;
    uint32_t size;
    Decoder* decoder;
  };
  const Range* find(uint32_t address, unsigned width) const;

  std::vector<Range> ranges_;  // sorted by base, never overlapping
};

}  // namespace sim
