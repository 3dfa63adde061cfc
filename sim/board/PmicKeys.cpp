/*
 * Returns the rules that fill b.pmic from a board's pmic, battery and charger keys. Most rules
 * convert one value and store it in a field of their own, with times turned into nanoseconds. The
 * exceptions are the three pmic.ops_hob keys, which share the optional opsHob: pmic.ops_hob
 * creates or removes it, and the other two refuse to run until it exists. A board therefore has to
 * give pmic.ops_hob before them.
 */
#include "board/KeyRules.h"

#include <cstring>
#include <utility>

namespace sim {

std::vector<KeyRule> pmicKeys() {
  return {
      {"pmic.type", "1, 5, 6 or none: the PMIC on I2C bus 4",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.pmic.type = choice<PmicType>(
             n, o, {{"1", PmicType::Type1}, {"5", PmicType::Type5}, {"6", PmicType::Type6}, {"none", PmicType::None}});
       }},
      {"pmic.identity", "the identification register (type 1: 0x00, 0x2B or 0x1F)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmic.identity = integerOf<uint8_t>(n, o); }},
      {"pmic.revision", "the revision register of a type-1 PMIC",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmic.revision = integerOf<uint8_t>(n, o); }},
      {"pmic.registers.", "pmic.registers.0xNN: a register of the PMIC at power-on",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The register number is the rest of the key: "pmic.registers.0x2F" gives 0x2F. The bound
         // 0xFF keeps the cast from losing bits.
         auto reg = static_cast<uint8_t>(keyNumber(o.key.substr(std::strlen("pmic.registers.")), o, 0xFF));
         // A register given twice keeps the later value.
         b.pmic.registers[reg] = integerOf<uint8_t>(n, o);
       }},
      {"pmic.conversion_us", "how long a battery-voltage conversion of types 1 and 6 takes",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The bound is one minute; 200 us is stored as 200,000 ns, the default in PmicBoard.
         b.pmic.conversionNs = integer(n, o, 60'000'000) * 1000;
       }},
      {"pmic.conversion_never_ends", "a conversion that never finishes",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmic.conversionNeverEnds = boolean(n, o); }},
      {"pmic.detection_ms", "how long the charging-source detection of type 5 takes",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The bound is ten minutes; 200 ms is stored as 200,000,000 ns.
         b.pmic.detectionNs = integer(n, o, 600'000) * 1'000'000;
       }},
      {"pmic.detection_never_ends", "a charging-source detection that never finishes",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmic.detectionNeverEnds = boolean(n, o); }},
      {"pmic.ops_hob",
       "1, 5, 6, other or none: the table another module publishes in PMIC_OPS_HOB: the module's own of that type, or "
       "(other) that module's own driver of the board's PMIC",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // PmicType alone cannot tell "other" from "none", as both carry PmicType::None, so the
         // choice yields a pair.
         enum class Published { None, ModuleTable, OtherDriver };
         auto [published, type] =
             choice<std::pair<Published, PmicType>>(n, o,
                                                    {{"1", {Published::ModuleTable, PmicType::Type1}},
                                                     {"5", {Published::ModuleTable, PmicType::Type5}},
                                                     {"6", {Published::ModuleTable, PmicType::Type6}},
                                                     {"other", {Published::OtherDriver, PmicType::None}},
                                                     {"none", {Published::None, PmicType::None}}});
         if (published == Published::None) {
           // Removing the HOB also drops its truncated and writesWaitForTheWire settings; a later
           // table starts again from the defaults.
           b.pmic.opsHob.reset();
           return;
         }
         // Starting from the present HOB keeps the flags set by earlier keys when only the
         // published table changes.
         PmicOpsHobBoard hob = b.pmic.opsHob.value_or(PmicOpsHobBoard{});
         hob.type = type;
         hob.otherDriver = published == Published::OtherDriver;
         b.pmic.opsHob = hob;
       }},
      {"pmic.ops_hob_truncated", "the published table is one slot short of a whole table",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         if (!b.pmic.opsHob) {
           // The assignment below dereferences opsHob, so it relies on fail not returning.
           o.fail("needs pmic.ops_hob first");
         }
         b.pmic.opsHob->truncated = boolean(n, o);
       }},
      {"pmic.ops_hob_writes_wait",
       "with pmic.ops_hob = other: the other module's PMIC writes return only once their bytes are on the wire (else "
       "once they are queued)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The setting belongs to the other module's own driver, so the module tables 1, 5 and 6
         // are refused as well as a missing HOB. The left operand has to come first, since the
         // right one dereferences opsHob.
         if (!b.pmic.opsHob || !b.pmic.opsHob->otherDriver) {
           o.fail("needs pmic.ops_hob = other first");
         }
         b.pmic.opsHob->writesWaitForTheWire = boolean(n, o);
       }},
      {"battery.mv", "the battery voltage at power-on, in millivolts",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The battery keys are bounded at 5000, so the cast to 32 bits loses nothing. They are
         // not compared with each other here: an empty voltage above the full one is accepted.
         b.pmic.battery.millivolts = static_cast<uint32_t>(integer(n, o, 5000));
       }},
      {"battery.full_mv", "the voltage at which charging stops",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.pmic.battery.fullMillivolts = static_cast<uint32_t>(integer(n, o, 5000));
       }},
      {"battery.empty_mv", "the voltage the fuel gauge reports as 0 %",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.pmic.battery.emptyMillivolts = static_cast<uint32_t>(integer(n, o, 5000));
       }},
      {"battery.charge_mv_per_s", "how fast the voltage rises while a source is plugged",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.pmic.battery.chargeMillivoltsPerSecond = static_cast<uint32_t>(integer(n, o, 5000));
       }},
      {"charger.source", "the charging-source code (0 none; 1..5 sources that charge; 6, 7 others)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The bound admits codes 0 to 7, including 6 and 7, which are plugged in but do not
         // charge the battery.
         b.pmic.chargingSource = static_cast<uint8_t>(integer(n, o, kLastSourceCode));
       }},
      {"charger.external", "the separate charger at I2C bus 0 address 0x6B is fitted",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmic.externalCharger = boolean(n, o); }},
  };
}

}  // namespace sim
