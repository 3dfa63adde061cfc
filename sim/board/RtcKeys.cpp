/*
 * Returns the rules for the RTC's state at power-on.
 */
#include "board/KeyRules.h"

namespace sim {

std::vector<KeyRule> rtcKeys() {
  return {
      {"rtc.update_us", "how long after power-on the RTC reports an update in progress",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // At most ten seconds, stored in nanoseconds: 500 us becomes 500,000.
         b.rtc.updateInProgressNs = integer(n, o, 10'000'000) * 1000;
       }},
      {"rtc.stuck", "the RTC never leaves its update cycle",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.rtc.stuck = boolean(n, o); }},
      {"rtc.power_lost", "the RTC lost power (bit 2 of 0xFED03020)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // Only bit 2 changes: 0x10 becomes 0x14 for true, and 0x14 becomes 0x10 for false.
         b.pmConfiguration = boolean(n, o) ? (b.pmConfiguration | 0x4) : (b.pmConfiguration & ~0x4u);
       }},
  };
}

}  // namespace sim
