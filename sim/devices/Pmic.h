// The board's PMIC models on I2C bus 4, the battery and the external charger on bus 0.
#pragma once

#include "board/Board.h"

namespace sim {

class Machine;

class PmicDevices {
 public:
  PmicDevices(Machine& machine, const Board& board);
};

}  // namespace sim
