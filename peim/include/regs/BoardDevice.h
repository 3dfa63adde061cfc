// The board device at 0x23 on I2C bus 0, traced as DEV23.REG_*. Every register is 8
// bits wide. (PCI device 0:23.0 is in Dev23.h.)
#pragma once

#include <stdint.h>

#include "regs/Field.h"

constexpr uint8_t DEV23_I2C_BUS = 0;
constexpr uint8_t DEV23_I2C_ADDRESS = 0x23;

// Output levels; zeroed while the platform record is prepared.
constexpr uint8_t DEV23_REG_05 = 0x05;

// A control register whose bit 4 is cleared while the platform record is prepared.
constexpr uint8_t DEV23_REG_0D = 0x0D;
constexpr REGISTER_FIELD<uint8_t> DEV23_REG_0D_BIT4{4, 1};
