// PMIC type 5 at 0x34 on I2C bus 4: built-in charger with charging-source detection,
// battery-voltage converter and fuel gauge. Every register is 8 bits wide. REG_<nn>
// registers are board settings the register table writes.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

constexpr uint8_t PMIC5_I2C_ADDRESS = 0x34;

// Read-only status; bit 5 of each answers a TestStatus operation.
constexpr uint8_t PMIC5_STATUS0 = 0x00;
constexpr REGISTER_FIELD<uint8_t> PMIC5_STATUS0_BIT5{5, 1};
constexpr uint8_t PMIC5_STATUS1 = 0x01;
constexpr REGISTER_FIELD<uint8_t> PMIC5_STATUS1_BIT5{5, 1};

// Events: power events in bits 2..0, other events in bits 7..5; write ones to clear.
constexpr uint8_t PMIC5_EVENTS = 0x02;
constexpr REGISTER_FIELD<uint8_t> PMIC5_EVENTS_OTHER{5, 3};
constexpr REGISTER_FIELD<uint8_t> PMIC5_EVENTS_POWER_0{0, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC5_EVENTS_POWER_1{1, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC5_EVENTS_POWER_2{2, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC5_EVENTS_OTHER_5{5, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC5_EVENTS_OTHER_6{6, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC5_EVENTS_OTHER_7{7, 1};

// Read-only. Identification: the type in two parts around the revision; TYPE is the bits
// of both parts.
constexpr uint8_t PMIC5_IDENTIFICATION = 0x03;
constexpr REGISTER_FIELD<uint8_t> PMIC5_IDENTIFICATION_TYPE_HIGH{6, 2};
constexpr REGISTER_FIELD<uint8_t> PMIC5_IDENTIFICATION_REVISION{4, 2};
constexpr REGISTER_FIELD<uint8_t> PMIC5_IDENTIFICATION_TYPE_LOW{0, 4};
constexpr uint8_t PMIC5_IDENTIFICATION_TYPE = PMIC5_IDENTIFICATION_TYPE_HIGH.Mask | PMIC5_IDENTIFICATION_TYPE_LOW.Mask;
constexpr uint8_t PMIC5_IDENTIFICATION_TYPE_5 =
    PMIC5_IDENTIFICATION_TYPE_HIGH.Place(1) | PMIC5_IDENTIFICATION_TYPE_LOW.Place(1);

constexpr uint8_t PMIC5_REG_12 = 0x12;
constexpr uint8_t PMIC5_REG_13 = 0x13;
constexpr uint8_t PMIC5_REG_17 = 0x17;
constexpr uint8_t PMIC5_REG_1A = 0x1A;

// A value the PMIC is asked to keep before memory initialization; bits 6..0 read back,
// bit 7 is the PMIC's own.
constexpr uint8_t PMIC5_PREMEM_CONTROL = 0x24;
constexpr REGISTER_FIELD<uint8_t> PMIC5_PREMEM_CONTROL_VALUE{0, 7};

constexpr uint8_t PMIC5_REG_28 = 0x28;
constexpr uint8_t PMIC5_REG_29 = 0x29;

// Charging-source detection: writing START starts it, BUSY reads 1 while it runs.
constexpr uint8_t PMIC5_DETECTION_CONTROL = 0x2C;
constexpr REGISTER_FIELD<uint8_t> PMIC5_DETECTION_CONTROL_START{0, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC5_DETECTION_CONTROL_BUSY{2, 1};

// Read-only. The detected source's code: 1 to 5 are sources, 6 and 7 are not.
constexpr uint8_t PMIC5_DETECTION_RESULT = 0x2F;
constexpr REGISTER_FIELD<uint8_t> PMIC5_DETECTION_RESULT_SOURCE{5, 3};
constexpr uint8_t PMIC5_DETECTION_RESULT_SOURCE_NONE = PMIC5_DETECTION_RESULT_SOURCE.Place(0);
// Sources that charge at high current.
constexpr uint8_t PMIC5_DETECTION_RESULT_SOURCE_HIGH_CURRENT_2 = PMIC5_DETECTION_RESULT_SOURCE.Place(2);
constexpr uint8_t PMIC5_DETECTION_RESULT_SOURCE_HIGH_CURRENT_3 = PMIC5_DETECTION_RESULT_SOURCE.Place(3);
constexpr uint8_t PMIC5_DETECTION_RESULT_SOURCE_INVALID_6 = PMIC5_DETECTION_RESULT_SOURCE.Place(6);
constexpr uint8_t PMIC5_DETECTION_RESULT_SOURCE_INVALID_7 = PMIC5_DETECTION_RESULT_SOURCE.Place(7);

// Charger settings.
constexpr uint8_t PMIC5_CHARGE_CURRENT = 0x30;
constexpr uint8_t PMIC5_CHARGE_VOLTAGE = 0x33;
constexpr uint8_t PMIC5_CHARGE_LIMIT = 0x35;

// Charge setting: SAVED is saved and restored around a flash update, HOLD holds charging.
constexpr uint8_t PMIC5_CHARGE_SETTING = 0x36;
constexpr REGISTER_FIELD<uint8_t> PMIC5_CHARGE_SETTING_SAVED{0, 2};
constexpr REGISTER_FIELD<uint8_t> PMIC5_CHARGE_SETTING_HOLD{3, 1};

constexpr uint8_t PMIC5_REG_37 = 0x37;
constexpr uint8_t PMIC5_REG_38 = 0x38;
constexpr uint8_t PMIC5_REG_39 = 0x39;
constexpr uint8_t PMIC5_REG_3C = 0x3C;
constexpr uint8_t PMIC5_REG_3D = 0x3D;

// Read-only status registers.
constexpr uint8_t PMIC5_STATUS_A = 0x48;
constexpr REGISTER_FIELD<uint8_t> PMIC5_STATUS_A_BITS_4_2{2, 3};  // any set: status flag 1
constexpr uint8_t PMIC5_STATUS_B = 0x49;
constexpr REGISTER_FIELD<uint8_t> PMIC5_STATUS_B_BIT7{7, 1};  // status flag 4
constexpr uint8_t PMIC5_STATUS_C = 0x4C;
constexpr REGISTER_FIELD<uint8_t> PMIC5_STATUS_C_BITS_6_5{5, 2};  // read by TestStatusD
constexpr uint8_t PMIC5_STATUS_C_BITS_6_5_01 = PMIC5_STATUS_C_BITS_6_5.Place(1);

// Read-only. Battery voltage, 12 bits in 1.1 mV steps: bits 11..4 in VBAT_HIGH, bits
// 3..0 in VBAT_LOW's BITS; VBAT2 is a second pair alike, read when the first gives 0.
constexpr uint8_t PMIC5_VBAT_HIGH = 0x78;
constexpr uint8_t PMIC5_VBAT_LOW = 0x79;
constexpr REGISTER_FIELD<uint8_t> PMIC5_VBAT_LOW_BITS{4, 4};
constexpr uint8_t PMIC5_VBAT2_HIGH = 0xA0;
constexpr uint8_t PMIC5_VBAT2_LOW = 0xA1;

// Charge control: BIT2 set by the register tables, HOLD holds charging.
constexpr uint8_t PMIC5_CHARGE_CONTROL = 0x8F;
constexpr REGISTER_FIELD<uint8_t> PMIC5_CHARGE_CONTROL_BIT2{2, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC5_CHARGE_CONTROL_HOLD{3, 1};

// GPIO control: CONFIG set by the GPIO table.
constexpr uint8_t PMIC5_GPIO_CONTROL = 0x92;
constexpr REGISTER_FIELD<uint8_t> PMIC5_GPIO_CONTROL_CONFIG{0, 3};

// Read-only. Fuel gauge: valid, and the charge level in percent.
constexpr uint8_t PMIC5_FUEL_GAUGE = 0xB9;
constexpr REGISTER_FIELD<uint8_t> PMIC5_FUEL_GAUGE_VALID{7, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC5_FUEL_GAUGE_LEVEL{0, 7};
