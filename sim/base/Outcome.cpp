/*
 * Gives each boot outcome its fixed lower-case name; a value outside the enumerators yields "?".
 */
#include "base/Outcome.h"

namespace sim {

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Handoff: return "handoff";
    case Outcome::PowerOff: return "power-off";
    case Outcome::Reset: return "reset";
    case Outcome::Halt: return "halt";
    case Outcome::Hang: return "hang";
  }
  return "?";
}

}  // namespace sim
