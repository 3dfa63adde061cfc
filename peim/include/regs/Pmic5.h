// PMIC type 5 at 0x34 on I2C bus 4: built-in charger with charging-source detection,
// battery-voltage converter and fuel gauge. Every register is 8 bits wide. REG_<nn>
// registers are board settings the register table writes.
#pragma once

#include <stdint.h>

constexpr uint8_t PMIC5_I2C_ADDRESS = 0x34;

// Read-only status; bit 5 of each answers a TestStatus operation.
constexpr uint8_t PMIC5_STATUS0 = 0x00;
constexpr uint8_t PMIC5_STATUS0_BIT5 = 1u << 5;
constexpr uint8_t PMIC5_STATUS1 = 0x01;
constexpr uint8_t PMIC5_STATUS1_BIT5 = 1u << 5;

// Events: power events in bits 2..0, other events in bits 7..5; write ones to clear.
constexpr uint8_t PMIC5_EVENTS = 0x02;
constexpr uint8_t PMIC5_EVENTS_OTHER = 0xE0;
constexpr uint8_t PMIC5_EVENTS_POWER_0 = 1u << 0;
constexpr uint8_t PMIC5_EVENTS_POWER_1 = 1u << 1;
constexpr uint8_t PMIC5_EVENTS_POWER_2 = 1u << 2;
constexpr uint8_t PMIC5_EVENTS_OTHER_5 = 1u << 5;
constexpr uint8_t PMIC5_EVENTS_OTHER_6 = 1u << 6;
constexpr uint8_t PMIC5_EVENTS_OTHER_7 = 1u << 7;

// Read-only. Identification: the type in bits 7..6 and 3..0, the revision in bits 5..4.
constexpr uint8_t PMIC5_IDENTIFICATION = 0x03;
constexpr uint8_t PMIC5_IDENTIFICATION_TYPE = 0xCF;
constexpr uint8_t PMIC5_IDENTIFICATION_TYPE_5 = 0x41;
constexpr uint8_t PMIC5_IDENTIFICATION_REVISION_SHIFT = 4;
constexpr uint8_t PMIC5_IDENTIFICATION_REVISION = 0x03;  // after the shift

constexpr uint8_t PMIC5_REG_12 = 0x12;
constexpr uint8_t PMIC5_REG_13 = 0x13;
constexpr uint8_t PMIC5_REG_17 = 0x17;
constexpr uint8_t PMIC5_REG_1A = 0x1A;

// A value the PMIC is asked to keep before memory initialization; bits 6..0 read back,
// bit 7 is the PMIC's own.
constexpr uint8_t PMIC5_PREMEM_CONTROL = 0x24;
constexpr uint8_t PMIC5_PREMEM_CONTROL_VALUE = 0x7F;

constexpr uint8_t PMIC5_REG_28 = 0x28;
constexpr uint8_t PMIC5_REG_29 = 0x29;

// Charging-source detection: writing bit 0 starts it, bit 2 reads 1 while it runs.
constexpr uint8_t PMIC5_DETECTION_CONTROL = 0x2C;
constexpr uint8_t PMIC5_DETECTION_CONTROL_START = 1u << 0;
constexpr uint8_t PMIC5_DETECTION_CONTROL_BUSY = 1u << 2;

// Read-only. The detected source's code in bits 7..5: 1 to 5 are sources, 6 and 7 are not.
constexpr uint8_t PMIC5_DETECTION_RESULT = 0x2F;
constexpr uint8_t PMIC5_DETECTION_RESULT_SOURCE = 0xE0;
constexpr uint8_t PMIC5_DETECTION_RESULT_SOURCE_NONE = 0u << 5;
constexpr uint8_t PMIC5_DETECTION_RESULT_SOURCE_HIGH_CURRENT_2 = 2u << 5;  // a source that charges at high current
constexpr uint8_t PMIC5_DETECTION_RESULT_SOURCE_HIGH_CURRENT_3 = 3u << 5;  // a source that charges at high current
constexpr uint8_t PMIC5_DETECTION_RESULT_SOURCE_INVALID_6 = 6u << 5;
constexpr uint8_t PMIC5_DETECTION_RESULT_SOURCE_INVALID_7 = 7u << 5;

// Charger settings.
constexpr uint8_t PMIC5_CHARGE_CURRENT = 0x30;
constexpr uint8_t PMIC5_CHARGE_VOLTAGE = 0x33;
constexpr uint8_t PMIC5_CHARGE_LIMIT = 0x35;

// Charge setting: bits 1..0 saved and restored around a flash update, bit 3 holds charging.
constexpr uint8_t PMIC5_CHARGE_SETTING = 0x36;
constexpr uint8_t PMIC5_CHARGE_SETTING_SAVED = 0x03;
constexpr uint8_t PMIC5_CHARGE_SETTING_HOLD = 1u << 3;

constexpr uint8_t PMIC5_REG_37 = 0x37;
constexpr uint8_t PMIC5_REG_38 = 0x38;
constexpr uint8_t PMIC5_REG_39 = 0x39;
constexpr uint8_t PMIC5_REG_3C = 0x3C;
constexpr uint8_t PMIC5_REG_3D = 0x3D;

// Read-only status registers.
constexpr uint8_t PMIC5_STATUS_A = 0x48;
constexpr uint8_t PMIC5_STATUS_A_BITS_4_2 = 0x1C;  // any set: status flag 1
constexpr uint8_t PMIC5_STATUS_B = 0x49;
constexpr uint8_t PMIC5_STATUS_B_BIT7 = 1u << 7;   // status flag 4
constexpr uint8_t PMIC5_STATUS_C = 0x4C;
constexpr uint8_t PMIC5_STATUS_C_BITS_6_5 = 0x60;  // read by TestStatusD
constexpr uint8_t PMIC5_STATUS_C_BITS_6_5_01 = 0x20;

// Read-only. Battery voltage, 12 bits in 1.1 mV steps: bits 11..4 in VBAT_HIGH, bits
// 3..0 in bits 7..4 of VBAT_LOW; VBAT2 is a second pair, read when the first gives 0.
constexpr uint8_t PMIC5_VBAT_HIGH = 0x78;
constexpr uint8_t PMIC5_VBAT_LOW = 0x79;
constexpr uint8_t PMIC5_VBAT_LOW_SHIFT = 4;
constexpr uint8_t PMIC5_VBAT2_HIGH = 0xA0;
constexpr uint8_t PMIC5_VBAT2_LOW = 0xA1;

// Charge control: bit 2 set by the register tables, bit 3 holds charging.
constexpr uint8_t PMIC5_CHARGE_CONTROL = 0x8F;
constexpr uint8_t PMIC5_CHARGE_CONTROL_BIT2 = 1u << 2;
constexpr uint8_t PMIC5_CHARGE_CONTROL_HOLD = 1u << 3;

// GPIO control: bits 2..0 set by the GPIO table.
constexpr uint8_t PMIC5_GPIO_CONTROL = 0x92;
constexpr uint8_t PMIC5_GPIO_CONTROL_CONFIG = 0x07;

// Read-only. Fuel gauge: bit 7 valid, bits 6..0 the charge level in percent.
constexpr uint8_t PMIC5_FUEL_GAUGE = 0xB9;
constexpr uint8_t PMIC5_FUEL_GAUGE_VALID = 1u << 7;
constexpr uint8_t PMIC5_FUEL_GAUGE_LEVEL = 0x7F;
