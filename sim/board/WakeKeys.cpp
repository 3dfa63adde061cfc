#include "board/KeyRules.h"

namespace sim {

std::vector<KeyRule> wakeKeys() {
  return {
      {"wake.pm1_sts", "PM1_STS at power-on (0x0100 the power button, 0x8000 wake)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pm1Status = integerOf<uint16_t>(n, o); }},
      {"wake.power_button_ms", "the power button is pressed this long after power-on",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.powerButtonAtNs = integer(n, o, 3'600'000) * 1'000'000;
       }},
      {"wake.pm1_cnt", "PM1_CNT at power-on (SLP_TYP in bits 12..10: 5 S3, 6 S4)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pm1Control = integerOf<uint32_t>(n, o); }},
      {"wake.pm_configuration",
       "the power-management block word at 0xFED03020 (bit 2: the RTC lost power; bits 9 and 14: failure statuses, "
       "cleared by writing one)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmConfiguration = integerOf<uint32_t>(n, o); }},
  };
}

}  // namespace sim
