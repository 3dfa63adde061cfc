// The separate battery charger at 0x6B on I2C bus 0, fitted on boards whose PMIC has no
// charger. Every register is 8 bits wide; the module writes each a fixed setting.
#pragma once

#include <stdint.h>

constexpr uint8_t CHARGER_I2C_BUS = 0;
constexpr uint8_t CHARGER_I2C_ADDRESS = 0x6B;

// Charger settings, each read and then written once per boot.
constexpr uint8_t CHARGER_REG_00 = 0x00;
constexpr uint8_t CHARGER_REG_02 = 0x02;
constexpr uint8_t CHARGER_REG_03 = 0x03;
constexpr uint8_t CHARGER_REG_05 = 0x05;
