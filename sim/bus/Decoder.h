// Something that answers accesses in one address space: a register block, a window
// into configuration space, a memory region.
#pragma once

#include <cstdint>
#include <optional>

#include "trace/Trace.h"

namespace sim {

// What a decoder tells the trace about an access it answered.
struct AccessNote {
  const char* name = nullptr;
  uint32_t pci = kNoPciAddress;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Offsets are relative to where the decoder is mapped; width is 1, 2 or 4 bytes.
  // An empty result or false means the decoder has nothing at that offset.
  virtual std::optional<uint32_t> read(uint32_t offset, unsigned width, AccessNote& note) = 0;
  virtual bool write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) = 0;
};

constexpr uint32_t widthMask(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

}  // namespace sim
