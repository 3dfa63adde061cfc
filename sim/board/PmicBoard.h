// The PMIC a board carries on I2C bus 4, its battery and the separate charger.
#pragma once

namespace sim {

struct PmicBoard {};

}  // namespace sim
