/*
 * Turns the board's name, its description and the boot mode into rules whose functions write the
 * parsed value straight into the Board, so a later use of a key replaces what an earlier one
 * stored.
 */
#include "board/KeyRules.h"

#include "pi/PublishedValues.h"

namespace sim {

std::vector<KeyRule> bootKeys() {
  return {
      {"board.name", "a name for the report",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.name = text(n, o); }},
      {"board.description", "one line on the situation the board describes",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.description = text(n, o); }},
      {"boot.mode", "normal, s3, s4, recovery or flash-update: the boot mode the PEI Foundation reports",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // A word outside this list throws inside choice, before the assignment, so bootMode keeps
         // its previous value.
         b.bootMode = choice<EFI_BOOT_MODE>(n, o,
                                            {{"normal", 0x00},
                                             {"s3", published::BOOT_ON_S3_RESUME},
                                             {"s4", 0x05},
                                             {"recovery", published::BOOT_IN_RECOVERY_MODE},
                                             {"flash-update", published::BOOT_ON_FLASH_UPDATE}});
       }},
  };
}

}  // namespace sim
