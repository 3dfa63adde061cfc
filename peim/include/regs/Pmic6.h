// PMIC type 6 at 0x5E on I2C bus 4: identification, battery-voltage converter, events
// and status. Every register is 8 bits wide. REG_<nn> registers are board settings the
// register tables write.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

constexpr uint8_t PMIC6_I2C_ADDRESS = 0x5E;

// Read-only. Identification: the identity (all ones on this type) and the revision.
constexpr uint8_t PMIC6_IDENTIFICATION = 0x00;
constexpr REGISTER_FIELD<uint8_t> PMIC6_IDENTIFICATION_IDENTITY{6, 2};
constexpr REGISTER_FIELD<uint8_t> PMIC6_IDENTIFICATION_REVISION{3, 3};
constexpr uint8_t PMIC6_IDENTIFICATION_REVISION_0 = PMIC6_IDENTIFICATION_REVISION.Place(0);
constexpr uint8_t PMIC6_IDENTIFICATION_REVISION_1 = PMIC6_IDENTIFICATION_REVISION.Place(1);

constexpr uint8_t PMIC6_REG_02 = 0x02;

// Read-only status: BIT0 clear answers TestStatusD, BIT4 is status flag 4, BIT5 status
// flag 1 and TestStatusC.
constexpr uint8_t PMIC6_STATUS = 0x03;
constexpr REGISTER_FIELD<uint8_t> PMIC6_STATUS_BIT0{0, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC6_STATUS_BIT4{4, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC6_STATUS_BIT5{5, 1};

constexpr uint8_t PMIC6_REG_10 = 0x10;

// Events: power events in bits 2..0, other events in bits 7..5; write ones to clear.
// Clearing the power events writes ones to bits 4..0, the other events to bits 7..5.
constexpr uint8_t PMIC6_EVENTS = 0x12;
constexpr REGISTER_FIELD<uint8_t> PMIC6_EVENTS_POWER_0{0, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC6_EVENTS_POWER_1{1, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC6_EVENTS_POWER_2{2, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC6_EVENTS_OTHER_5{5, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC6_EVENTS_OTHER_6{6, 1};
constexpr REGISTER_FIELD<uint8_t> PMIC6_EVENTS_OTHER_7{7, 1};
constexpr uint8_t PMIC6_EVENTS_CLEAR_POWER = 0x1F;
constexpr uint8_t PMIC6_EVENTS_CLEAR_OTHER = 0xE0;

// A value the PMIC is asked to keep before memory initialization; bits 6..0 read back.
constexpr uint8_t PMIC6_PREMEM_CONTROL = 0x27;
constexpr REGISTER_FIELD<uint8_t> PMIC6_PREMEM_CONTROL_VALUE{0, 7};

constexpr uint8_t PMIC6_REG_2B = 0x2B;
constexpr uint8_t PMIC6_REG_45 = 0x45;
constexpr uint8_t PMIC6_REG_47 = 0x47;
constexpr uint8_t PMIC6_REG_48 = 0x48;
constexpr uint8_t PMIC6_REG_49 = 0x49;
constexpr uint8_t PMIC6_REG_4A = 0x4A;
constexpr uint8_t PMIC6_REG_4B = 0x4B;
constexpr uint8_t PMIC6_REG_4C = 0x4C;
constexpr uint8_t PMIC6_REG_4D = 0x4D;
constexpr uint8_t PMIC6_REG_4E = 0x4E;

// Battery-voltage converter: writing 0xA1 starts a conversion, BUSY reads 1 while it
// runs; the result is in VBAT_HIGH (bits 9..8) and VBAT_LOW (bits 7..0), 4.687 mV steps.
constexpr uint8_t PMIC6_ADC_CONTROL = 0x50;
constexpr uint8_t PMIC6_ADC_CONTROL_START = 0xA1;
constexpr REGISTER_FIELD<uint8_t> PMIC6_ADC_CONTROL_BUSY{0, 1};
constexpr uint8_t PMIC6_VBAT_HIGH = 0x54;
constexpr REGISTER_FIELD<uint8_t> PMIC6_VBAT_HIGH_BITS{0, 2};
constexpr uint8_t PMIC6_VBAT_LOW = 0x55;
