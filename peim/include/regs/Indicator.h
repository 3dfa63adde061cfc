// The indicator device at 0x38 on I2C bus 1 that shows a failed firmware-image check.
// Every register is 8 bits wide.
#pragma once

#include <stdint.h>

constexpr uint8_t INDICATOR_I2C_BUS = 1;
constexpr uint8_t INDICATOR_I2C_ADDRESS = 0x38;

constexpr uint8_t INDICATOR_OUTPUT = 0x01;  // output levels, set once per boot before a pattern
constexpr uint8_t INDICATOR_CONFIG = 0x04;  // configuration, set once per boot before a pattern

// The four bytes of the failure pattern, written 0x20, 0x22, 0x23, 0x21.
constexpr uint8_t INDICATOR_PATTERN_20 = 0x20;
constexpr uint8_t INDICATOR_PATTERN_21 = 0x21;
constexpr uint8_t INDICATOR_PATTERN_22 = 0x22;
constexpr uint8_t INDICATOR_PATTERN_23 = 0x23;
