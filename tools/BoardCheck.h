// The checks of a board description against the machine it builds, for the command:
// before the boot, the settings the board's hardware cannot take; after it, the faults
// the boot never reached. Each message names where the key was set.
#pragma once

#include <string>
#include <vector>

#include "board/Board.h"

namespace sim {

class Machine;

// Throws BoardError for a setting that does not fit the board: a PMIC register the
// model does not have, an identity or revision the PMIC cannot carry, an I2C fault on
// an address where no device answers, a PCI fault on a function the board does not
// have. Builds a machine of its own: call it while no other machine exists.
void checkBoard(const Board& board);

// After a boot: the injected faults it never reached ("WHERE: key 'KEY': never used:
// ..."), such as an allocation number past the boot's last allocation.
std::vector<std::string> unusedSettings(const Board& board, Machine& machine);

}  // namespace sim
