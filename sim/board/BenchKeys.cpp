/*
 * Supplies the rules for the keys that govern the bench itself, each pairing a name and help text
 * with a function that stores the value in the board.
 */
#include "board/KeyRules.h"

namespace sim {

std::vector<KeyRule> benchKeys() {
  return {
      {"limits.virtual_seconds", "the virtual time after which the boot counts as hung (at least 1)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         uint64_t seconds = integer(n, o, 1, 86'400);
         // 86,400 seconds make 8.64e13 ns, well within 64 bits.
         b.virtualTimeLimitNs = seconds * 1'000'000'000;
       }},
      {"bench.strict", "an access nothing decodes stops the bench (tests) instead of reading all ones",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.strict = boolean(n, o); }},
  };
}

}  // namespace sim
