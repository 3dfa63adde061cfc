#include "board/KeyRules.h"

#include "cpu/Cpu.h"

namespace sim {

std::vector<KeyRule> processorKeys() {
  return {
      {"mtrr.variable_count", "the variable MTRRs the processor has (IA32_MTRRCAP VCNT)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The variable pairs start at 0x200 and end below the fixed ranges at 0x250.
         auto count = static_cast<uint8_t>(integer(n, o, 40));
         bool fixed = (b.msrs[0xFE] & 0x100) != 0;
         // Only the old pairs go: the cache-as-RAM control 0x2E0 and the default type
         // 0x2FF lie in the same MSR range.
         for (uint32_t msr = 0x200; msr < 0x200 + 2 * (b.msrs[0xFE] & 0xFF); msr++) {
           b.msrs.erase(msr);
         }
         addMtrrs(b, count, fixed);
       }},
      {"mtrr.fixed", "the processor has the fixed-range MTRRs",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         addMtrrs(b, static_cast<uint8_t>(b.msrs[0xFE] & 0xFF), boolean(n, o));
         if ((b.msrs[0xFE] & 0x100) == 0) {
           for (const FixedRangeMtrr& fixed : kFixedRangeMtrrs) {
             b.msrs.erase(fixed.msr);
           }
         }
       }},
      {"cpu.interrupts_enabled", "the earlier stage hands over with interrupts enabled (EFLAGS.IF)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.interruptsEnabled = boolean(n, o); }},
      {"cpu.mtrr_feature", "CPUID leaf 1 reports MTRRs (EDX bit 12)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         CpuidLeaf& leaf = b.cpuid[1];
         leaf.edx = boolean(n, o) ? (leaf.edx | 0x1000) : (leaf.edx & ~0x1000u);
       }},
      {"cpu.max_extended_leaf", "the largest extended CPUID leaf",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.cpuid[0x80000000].eax = integerOf<uint32_t>(n, o);
       }},
      {"cpu.tsc_hz", "the time-stamp counter frequency (1 MHz to 10 GHz)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The delays count TSC ticks: a counter that never advances never ends one.
         uint64_t hz = integer(n, o, 10'000'000'000);
         if (hz < 1'000'000) {
           o.fail("a time-stamp counter of " + std::to_string(hz) + " Hz: it runs at 1 MHz at least");
         }
         b.tscHz = hz;
       }},
  };
}

// The GDT is the processor's too; `peiboard keys` lists its keys after the RTC's.
std::vector<KeyRule> gdtKeys() {
  return {
      {"gdt.base", "where the earlier stage's GDT lies (at 0xFE000000 or above: relocated at the end of PEI)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.gdtr.Base = integerOf<uint32_t>(n, o); }},
      {"gdt.limit", "the GDT limit (a GDT larger than 64 bytes stays where it is)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.gdtr.Limit = integerOf<uint16_t>(n, o); }},
  };
}

}  // namespace sim
