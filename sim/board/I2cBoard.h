// What a board has on its I2C buses.
#pragma once

namespace sim {

struct I2cBoard {};

}  // namespace sim
