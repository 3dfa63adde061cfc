// The points of `peiboard differential --kind call`: each board once more, with the
// bench calling the module's published operations after the handoff (the board key
// calls.after_handoff): every operation of the PMIC_OPS table of the board's PMIC type,
// published in PMIC_OPS_HOB for the purpose, then the module's own reset service, which
// ends the boot. One boot per board: the calls run in one sequence, and a difference
// names the call it lies in.
#pragma once

#include <string>
#include <vector>

#include "board/Board.h"

namespace sim {

struct CallPoint {
  std::string label;                  // what is called, after the board's name
  std::vector<std::string> settings;  // KEY=VALUE, as --set takes them
};

CallPoint callPoint(const Board& board);

}  // namespace sim
