#include "devices/I2c.h"

namespace sim {

I2cControllers::I2cControllers(Machine&, const Board&) {}

}  // namespace sim
