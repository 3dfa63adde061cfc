/*
 * Routes each access to the decoder whose range holds all its bytes, passing an offset from the
 * range's base. map keeps the ranges sorted and apart, and find depends on both: a binary search
 * leaves one candidate to check.
 */
#include "bus/RangeSpace.h"

#include <algorithm>
#include <cstdio>

#include "base/Outcome.h"

namespace sim {

void RangeSpace::map(uint32_t base, uint32_t size, Decoder& decoder) {
  // The end is computed in 64 bits because a range may reach the top of the space: 0xFFFFF000 plus
  // 0x1000 would wrap to 0 in 32.
  uint64_t end = uint64_t{base} + size;
  for (const Range& r : ranges_) {
    if (base < uint64_t{r.base} + r.size && r.base < end) {
      char text[96];
      std::snprintf(text, sizeof text, "two devices decode 0x%08x..0x%08llx", base,
                    static_cast<unsigned long long>(end - 1));
      throw BenchError(text);
    }
  }
  auto at =
      std::upper_bound(ranges_.begin(), ranges_.end(), base, [](uint32_t b, const Range& r) { return b < r.base; });
  ranges_.insert(at, {base, size, &decoder});
}

void RangeSpace::unmap(Decoder& decoder) {
  // Drops every range the decoder holds; with none mapped, nothing changes.
  std::erase_if(ranges_, [&](const Range& r) { return r.decoder == &decoder; });
}

const RangeSpace::Range* RangeSpace::find(uint32_t address, unsigned width) const {
  auto at =
      std::upper_bound(ranges_.begin(), ranges_.end(), address, [](uint32_t a, const Range& r) { return a < r.base; });
  if (at == ranges_.begin()) {
    return nullptr;
  }
  const Range& r = *(at - 1);
  // An access that runs past the end is refused even when another range adjoins: 4 bytes at offset
  // 0x0E of a 0x10-byte range find nothing.
  return uint64_t{address} + width <= uint64_t{r.base} + r.size ? &r : nullptr;
}

std::optional<uint32_t> RangeSpace::read(uint32_t address, unsigned width, AccessNote& note) {
  const Range* r = find(address, width);
  return r != nullptr ? r->decoder->read(address - r->base, width, note) : std::nullopt;
}

bool RangeSpace::write(uint32_t address, unsigned width, uint32_t value, AccessNote& note) {
  const Range* r = find(address, width);
  return r != nullptr && r->decoder->write(address - r->base, width, value, note);
}

std::vector<RangeSpace::Window> RangeSpace::windows() const {
  std::vector<Window> windows;
  for (const Range& range : ranges_) {
    windows.push_back({range.base, range.size});
  }
  return windows;
}

}  // namespace sim
