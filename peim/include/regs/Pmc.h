// The power-management block (PMC) at 0xFED03000, placed by LPC_PMC_BAR. Registers are
// offsets from PMC_BASE.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

constexpr uint32_t PMC_BASE = 0xFED03000;
constexpr uint32_t PMC_SIZE = 0x1000;

// 8-bit access. A power-management control byte.
constexpr uint32_t PMC_PM_CONTROL_08 = 0x08;
constexpr REGISTER_FIELD<uint8_t> PMC_PM_CONTROL_08_BIT4{4, 1};  // set on every boot

// 32-bit, read-only. Engine status; bit 8 says the mode in PMC_ENGINE_MODE is valid.
constexpr uint32_t PMC_ENGINE_STATUS = 0x0C;
constexpr REGISTER_FIELD<uint32_t> PMC_ENGINE_STATUS_MODE_VALID{8, 1};

// 8-, 16- and 32-bit access. Power-management configuration: the RTC power-loss flag,
// the wake-related status bits and a few enables.
constexpr uint32_t PMC_PM_CONFIGURATION = 0x20;
// The RTC lost power; cleared by writing 0.
constexpr REGISTER_FIELD<uint32_t> PMC_PM_CONFIGURATION_RTC_POWER_LOST{2, 1};
constexpr REGISTER_FIELD<uint32_t> PMC_PM_CONFIGURATION_BIT3{3, 1};      // set during the legacy set-up
constexpr REGISTER_FIELD<uint32_t> PMC_PM_CONFIGURATION_BITS_5_4{4, 2};  // cleared during the legacy set-up
constexpr REGISTER_FIELD<uint32_t> PMC_PM_CONFIGURATION_BIT9{9, 1};      // wake status: a pending S3 is handled as S5
// Wake status as bit 9; also set during the legacy set-up.
constexpr REGISTER_FIELD<uint32_t> PMC_PM_CONFIGURATION_BIT14{14, 1};
constexpr REGISTER_FIELD<uint32_t> PMC_PM_CONFIGURATION_BIT16{16, 1};  // set during the legacy set-up

// 32-bit, read-only. The engine's stepping mode.
constexpr uint32_t PMC_ENGINE_MODE = 0x2C;
constexpr REGISTER_FIELD<uint32_t> PMC_ENGINE_MODE_MODE{0, 4};

// 32-bit. Function disable: a set bit hides a PCI function of the SoC.
constexpr uint32_t PMC_FUNC_DISABLE = 0x34;
constexpr REGISTER_FIELD<uint32_t> PMC_FUNC_DISABLE_BIT19{19, 1};  // cleared when there is no engine device
// Hides the I2C controller of bus 0..4: bit 25 + bus.
constexpr REGISTER_FIELD<uint32_t> PMC_FUNC_DISABLE_I2C0{25, 1};

// 32-bit. A power-management control word.
constexpr uint32_t PMC_PM_CONTROL_B0 = 0xB0;
constexpr REGISTER_FIELD<uint32_t> PMC_PM_CONTROL_B0_BIT4{4, 1};  // set by "Setup" and the board
