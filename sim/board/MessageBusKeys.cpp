/*
 * Returns the rules for the semaphore keys of a board. Each pairs a key and its description with a
 * function that converts the TOML value to its field's type and stores it in b.messageBus; no rule
 * reads what another one stored.
 */
#include "board/KeyRules.h"

namespace sim {

std::vector<KeyRule> messageBusKeys() {
  return {
      {"semaphore.grant_after_polls", "the bus-4 semaphore is granted after this many polls",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.messageBus.semaphoreGrantAfterPolls = integerOf<uint32_t>(n, o);
       }},
      {"semaphore.never_granted", "the other master never gives bus 4 up",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.messageBus.semaphoreNeverGranted = boolean(n, o); }},
      {"semaphore.other_master_us",
       "the other master of bus 4 takes the bus for this many microseconds each time the host releases it (0: never)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.messageBus.otherMasterBusUs = integerOf<uint32_t>(n, o);
       }},
  };
}

}  // namespace sim
