// How the units behind the message-bus window behave on a board.
#pragma once

namespace sim {

struct MessageBusBoard {};

}  // namespace sim
