#include "devices/MessageBus.h"

namespace sim {

MessageBus::MessageBus(Machine&, const Board&) {}

}  // namespace sim
