/*
 * Builds the table of configuration keys that describe the board's state at power-on. Each rule
 * pairs a key and its description with a function that converts the TOML value and stores it in
 * one Board field, passing the value's origin along for error reports.
 */
#include "board/KeyRules.h"

#include "base/Clock.h"

namespace sim {

std::vector<KeyRule> wakeKeys() {
  return {
      {"wake.pm1_sts", "PM1_STS at power-on (0x0100 the power button, 0x8000 wake)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pm1Status = integerOf<uint16_t>(n, o); }},
      {"wake.power_button_ms", "the power button is pressed this long after power-on",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The key is in milliseconds, the field in nanoseconds: 500 becomes 500'000'000, and an
         // hour, 3'600'000, becomes 3'600'000'000'000, which needs more than 32 bits.
         b.powerButtonAtNs = integer(n, o, 3'600'000) * 1'000'000;
       }},
      {"wake.pm1_cnt", "PM1_CNT at power-on (SLP_TYP in bits 12..10: 5 S3, 6 S4)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pm1Control = integerOf<uint32_t>(n, o); }},
      {"wake.pm_configuration",
       "the power-management block word at 0xFED03020 (bit 2: the RTC lost power; bits 9 and 14: failure statuses, "
       "cleared by writing one)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmConfiguration = integerOf<uint32_t>(n, o); }},
      {"acpi.pm_timer_ns",
       "how long the ACPI PM timer had been counting at power-on, in ns: its count then, and where its ticks fall "
       "against the module's reads of it",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmTimerRunNs = integer(n, o, 4'687'000'000); }},
      {"acpi.pm_timer_read_ns", "how long a read of the ACPI PM timer takes, in ns (at least 600, as any port read)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         uint64_t ns = integer(n, o, 100'000);
         // The floor is the bench's own cost of a port read; a value equal to it passes.
         if (ns < cost::kIoPort) {
           o.fail("a read of " + std::to_string(ns) + " ns: a port read takes " + std::to_string(cost::kIoPort) +
                  " ns at least");
         }
         b.pmTimerReadNs = ns;
       }},
  };
}

}  // namespace sim
