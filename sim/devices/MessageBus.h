// The message bus behind the window of PCI 0:0.0 and the units on it.
#pragma once

#include "board/Board.h"

namespace sim {

class Machine;

class MessageBus {
 public:
  MessageBus(Machine& machine, const Board& board);
};

}  // namespace sim
