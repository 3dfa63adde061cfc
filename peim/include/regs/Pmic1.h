// PMIC type 1 on I2C bus 4: the primary device at 0x6E (identification, events, status,
// battery-voltage converter, GPIO and regulator settings) and a secondary device at 0x5E
// that takes a few settings. Every register is 8 bits wide. REG_<nn> registers are
// regulator and board settings the register tables write.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

constexpr uint8_t PMIC1_I2C_ADDRESS = 0x6E;
constexpr uint8_t PMIC1_SECONDARY_I2C_ADDRESS = 0x5E;

// Read-only. Identity: one of the three variants.
constexpr uint8_t PMIC1_IDENTITY = 0x00;
constexpr uint8_t PMIC1_IDENTITY_VARIANT_00 = 0x00;
constexpr uint8_t PMIC1_IDENTITY_VARIANT_2B = 0x2B;
constexpr uint8_t PMIC1_IDENTITY_VARIANT_1F = 0x1F;

// Read-only. Silicon revision.
constexpr uint8_t PMIC1_REVISION = 0x01;
constexpr uint8_t PMIC1_REVISION_TRIMMED = 0xB1;  // variant 0x1F from this revision on takes the secondary trim

// Read-only. Status flags.
constexpr uint8_t PMIC1_STATUS = 0x03;
constexpr REGISTER_FIELD<uint8_t> PMIC1_STATUS_FLAGS{0, 3};

constexpr uint8_t PMIC1_REG_0B = 0x0B;
constexpr uint8_t PMIC1_REG_0C = 0x0C;
constexpr uint8_t PMIC1_REG_0E = 0x0E;
constexpr uint8_t PMIC1_REG_0F = 0x0F;
constexpr uint8_t PMIC1_REG_10 = 0x10;
constexpr uint8_t PMIC1_REG_11 = 0x11;
constexpr uint8_t PMIC1_REG_12 = 0x12;
constexpr uint8_t PMIC1_REG_13 = 0x13;
constexpr uint8_t PMIC1_REG_14 = 0x14;
constexpr uint8_t PMIC1_REG_15 = 0x15;
constexpr uint8_t PMIC1_REG_16 = 0x16;
constexpr uint8_t PMIC1_REG_17 = 0x17;
constexpr uint8_t PMIC1_REG_18 = 0x18;
constexpr uint8_t PMIC1_REG_19 = 0x19;
constexpr uint8_t PMIC1_REG_1A = 0x1A;
constexpr uint8_t PMIC1_REG_1B = 0x1B;
constexpr uint8_t PMIC1_REG_1C = 0x1C;

// Read-only. Three status bits, each answered by one of the TestStatus operations.
constexpr uint8_t PMIC1_STATUS_BITS = 0x1E;
constexpr REGISTER_FIELD<uint8_t> PMIC1_STATUS_BITS_C{0, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC1_STATUS_BITS_B{1, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC1_STATUS_BITS_A{2, 1};

// Event registers; write ones to clear.
constexpr uint8_t PMIC1_OTHER_EVENTS_HIGH = 0x20;
constexpr REGISTER_FIELD<uint8_t> PMIC1_OTHER_EVENTS_HIGH_EVENTS{1, 6};
constexpr uint8_t PMIC1_OTHER_EVENTS_LOW = 0x21;
constexpr REGISTER_FIELD<uint8_t> PMIC1_OTHER_EVENTS_LOW_EVENTS{0, 3};
constexpr uint8_t PMIC1_POWER_EVENTS = 0x22;
constexpr REGISTER_FIELD<uint8_t> PMIC1_POWER_EVENTS_EVENTS{0, 4};
constexpr uint8_t PMIC1_EVENTS_CLEAR_ALL = 0xFF;  // written to an event register, clears every event

// A regulator setting.
constexpr uint8_t PMIC1_REGULATOR_CONTROL = 0x23;
constexpr uint8_t PMIC1_REG_24 = 0x24;

// A setting saved and restored around a flash update: the low nibble is the saved part.
constexpr uint8_t PMIC1_SAVED_SETTING = 0x26;
constexpr REGISTER_FIELD<uint8_t> PMIC1_SAVED_SETTING_SAVED{0, 4};
constexpr REGISTER_FIELD<uint8_t> PMIC1_SAVED_SETTING_KEPT{4, 4};

// Read-only. Bit 5 clear: TestStatusD answers 1.
constexpr uint8_t PMIC1_STATUS_D = 0x27;
constexpr REGISTER_FIELD<uint8_t> PMIC1_STATUS_D_BIT5{5, 1};

// GPIO pins: two control registers each. CTL1 keeps bit 7 and takes bits 6..0, CTL2
// keeps bits 7..5 and takes bits 4..0 (the fields below apply to every pin).
constexpr uint8_t PMIC1_GPIO0P0_CTL1 = 0x2B;
constexpr uint8_t PMIC1_GPIO0P1_CTL1 = 0x2C;
constexpr uint8_t PMIC1_GPIO0P7_CTL1 = 0x32;
constexpr uint8_t PMIC1_GPIO0P0_CTL2 = 0x33;
constexpr uint8_t PMIC1_GPIO0P1_CTL2 = 0x34;
constexpr uint8_t PMIC1_GPIO0P7_CTL2 = 0x3A;
constexpr uint8_t PMIC1_GPIO1P0_CTL1 = 0x3B;
constexpr uint8_t PMIC1_GPIO1P0_CTL2 = 0x43;
constexpr REGISTER_FIELD<uint8_t> PMIC1_GPIO_CTL1_CONFIG{0, 7};
constexpr REGISTER_FIELD<uint8_t> PMIC1_GPIO_CTL2_CONFIG{0, 5};

constexpr uint8_t PMIC1_REG_2E = 0x2E;
constexpr uint8_t PMIC1_REG_5D = 0x5D;

// A value the PMIC is asked to keep before memory initialization, written until it reads back.
constexpr uint8_t PMIC1_PREMEM_RETRY = 0x5F;

constexpr uint8_t PMIC1_REG_66 = 0x66;
constexpr uint8_t PMIC1_REG_6C = 0x6C;
constexpr uint8_t PMIC1_REG_6D = 0x6D;

// Battery-voltage converter: writing bit 0 starts a conversion, it reads 1 until the
// result is in VBAT_HIGH (bits 9..8) and VBAT_LOW (bits 7..0), 5000 mV full scale.
constexpr uint8_t PMIC1_ADC_CONTROL = 0x72;
constexpr REGISTER_FIELD<uint8_t> PMIC1_ADC_CONTROL_CONVERT{0, 1};
constexpr uint8_t PMIC1_VBAT_HIGH = 0x80;
constexpr REGISTER_FIELD<uint8_t> PMIC1_VBAT_HIGH_BITS{0, 2};
constexpr uint8_t PMIC1_VBAT_LOW = 0x81;

constexpr uint8_t PMIC1_REG_8E = 0x8E;
constexpr uint8_t PMIC1_REG_90 = 0x90;
constexpr uint8_t PMIC1_REG_94 = 0x94;
constexpr uint8_t PMIC1_REG_95 = 0x95;
constexpr uint8_t PMIC1_REG_96 = 0x96;
constexpr uint8_t PMIC1_REG_97 = 0x97;
constexpr uint8_t PMIC1_REG_98 = 0x98;
constexpr uint8_t PMIC1_REG_99 = 0x99;
constexpr uint8_t PMIC1_REG_9A = 0x9A;
constexpr uint8_t PMIC1_REG_9B = 0x9B;
constexpr uint8_t PMIC1_REG_9C = 0x9C;
constexpr uint8_t PMIC1_REG_9D = 0x9D;
constexpr uint8_t PMIC1_REG_9E = 0x9E;
constexpr uint8_t PMIC1_REG_9F = 0x9F;
constexpr uint8_t PMIC1_REG_A0 = 0xA0;
constexpr uint8_t PMIC1_REG_A1 = 0xA1;
constexpr uint8_t PMIC1_REG_A2 = 0xA2;
constexpr uint8_t PMIC1_REG_A3 = 0xA3;
constexpr uint8_t PMIC1_REG_A4 = 0xA4;
constexpr uint8_t PMIC1_REG_A5 = 0xA5;
constexpr uint8_t PMIC1_REG_A6 = 0xA6;
constexpr uint8_t PMIC1_REG_A7 = 0xA7;
constexpr uint8_t PMIC1_REG_A8 = 0xA8;
constexpr uint8_t PMIC1_REG_A9 = 0xA9;
constexpr uint8_t PMIC1_REG_AA = 0xAA;
constexpr uint8_t PMIC1_REG_AB = 0xAB;
constexpr uint8_t PMIC1_REG_AC = 0xAC;
constexpr uint8_t PMIC1_REG_AD = 0xAD;
constexpr uint8_t PMIC1_REG_AE = 0xAE;
constexpr uint8_t PMIC1_REG_AF = 0xAF;
constexpr uint8_t PMIC1_REG_B0 = 0xB0;
constexpr uint8_t PMIC1_REG_B1 = 0xB1;
constexpr uint8_t PMIC1_REG_B2 = 0xB2;
constexpr uint8_t PMIC1_REG_B3 = 0xB3;
constexpr uint8_t PMIC1_REG_B4 = 0xB4;
constexpr uint8_t PMIC1_REG_B5 = 0xB5;
constexpr uint8_t PMIC1_REG_B6 = 0xB6;
constexpr uint8_t PMIC1_REG_B7 = 0xB7;
constexpr uint8_t PMIC1_REG_B8 = 0xB8;
constexpr uint8_t PMIC1_REG_B9 = 0xB9;
constexpr uint8_t PMIC1_REG_BA = 0xBA;

// A control written before memory initialization on variant 0x1F.
constexpr uint8_t PMIC1_PREMEM_CONTROL = 0xF5;

//
// The secondary device at 0x5E.
//

// A setting written by board settings: REG_E0 on variant 0x2B, REG_DC on the others.
constexpr uint8_t PMIC1_SECONDARY_REG_DC = 0xDC;
constexpr uint8_t PMIC1_SECONDARY_REG_E0 = 0xE0;
// Trim, written twice on variant 0x1F from revision 0xB1 on.
constexpr uint8_t PMIC1_SECONDARY_TRIM = 0xF9;
// Unlock: takes a three-byte sequence before PMIC1_PREMEM_CONTROL is written.
constexpr uint8_t PMIC1_SECONDARY_UNLOCK = 0xFC;
