// The SoC's I2C host controllers (PCI 0:24.1..0:24.5) and the devices on their buses.
#pragma once

#include "board/Board.h"

namespace sim {

class Machine;

class I2cControllers {
 public:
  I2cControllers(Machine& machine, const Board& board);
};

}  // namespace sim
