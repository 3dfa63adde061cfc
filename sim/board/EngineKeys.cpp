/*
 * Fills the board's engine settings from the engine.* keys. Plain values go through a parser into
 * one field, while the two fault keys spread a word over a pair of flags. Both flags are written
 * each time, so a later value also clears what an earlier one set.
 */
#include "board/KeyRules.h"

#include <string>

namespace sim {

std::vector<KeyRule> engineKeys() {
  return {
      {"engine.present", "the engine device at PCI 0:26.0 is there",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.engine.present = boolean(n, o); }},
      {"engine.uma_kb", "the UMA size the engine asks for, in KiB",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.engine.umaKb = integerOf<uint16_t>(n, o); }},
      {"engine.action", "the action the engine asks for after the init-done message (1, 2, 6 reset)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The limit of 7 is checked before the cast, so no bits are lost in the byte.
         b.engine.requestedAction = static_cast<uint8_t>(integer(n, o, 7));
       }},
      {"engine.fails", "none, before-size or after-message: when the engine reports a failure",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         std::string when = choice<std::string>(
             n, o, {{"none", "none"}, {"before-size", "before-size"}, {"after-message", "after-message"}});
         // At most one of the two flags ends up true; "none" matches neither and clears both.
         b.engine.failsBeforeSize = when == "before-size";
         b.engine.failsAfterMessage = when == "after-message";
       }},
      {"engine.never_answers", "true, false, size or message: what the engine never answers (true: both)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // A boolean must be handled first, since choice accepts only strings and integers. For
         // example, true becomes "both" and sets both flags below, while "size" sets the first and
         // clears the second.
         std::string what = n.is_boolean() ? (boolean(n, o) ? "both" : "none")
                                           : choice<std::string>(n, o, {{"size", "size"}, {"message", "message"}});
         b.engine.neverAnswersSize = what == "both" || what == "size";
         b.engine.neverAnswersMessage = what == "both" || what == "message";
       }},
      {"engine.boot_status", "register 0x50 of the engine (bit 1: volumes in memory, bits 31..19 where)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.engine.bootStatus = integerOf<uint32_t>(n, o); }},
  };
}

}  // namespace sim
