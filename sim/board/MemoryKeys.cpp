/*
 * Sets the board's two memory sizes, holding the top of low memory to 32 bits and the memory above
 * 4 GiB to 1 TiB.
 */
#include "board/KeyRules.h"

namespace sim {

std::vector<KeyRule> memoryKeys() {
  return {
      {"memory.tolm", "top of low memory (PCI 0:2.0 register 0x70)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.topOfLowMemory = integerOf<uint32_t>(n, o); }},
      {"memory.above_4g", "bytes of memory above 4 GiB",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.memoryAbove4G = integer(n, o, 1ull << 40); }},
  };
}

}  // namespace sim
