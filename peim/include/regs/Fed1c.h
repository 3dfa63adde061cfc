// The block at 0xFED1C000, placed by LPC_FED1C_BAR.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

constexpr uint32_t FED1C_BASE = 0xFED1C000;
constexpr uint32_t FED1C_SIZE = 0x1000;

// 8-bit access. Bit 0 is set on every boot but a recovery or flash-update boot.
constexpr uint32_t FED1C_CONTROL_00 = 0x00;
constexpr REGISTER_FIELD<uint8_t> FED1C_CONTROL_00_BIT0{0, 1};
