/*
 * Returns the rules that say which services and PPIs of other modules a board has. Each one reads
 * a boolean and stores it in a single flag of the board, so the rules neither depend on each other
 * nor on the order in which they are applied.
 */
#include "board/KeyRules.h"

namespace sim {

std::vector<KeyRule> serviceKeys() {
  return {
      {"ppis.variables", "the variable service is installed",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.variablePpi = boolean(n, o); }},
      {"ppis.stall", "the stall service is installed",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.stallPpi = boolean(n, o); }},
      {"ppis.pcd", "the PCD database is installed",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pcdPpi = boolean(n, o); }},
      {"ppis.smbus", "the SMBus service is installed after EarlyPlatformInit",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.smbusPpi = boolean(n, o); }},
      {"ppis.earlier_board_hook", "an earlier module installed the board hook PPI",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.earlierBoardHook = boolean(n, o); }},
  };
}

}  // namespace sim
