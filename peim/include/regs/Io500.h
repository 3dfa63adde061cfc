// The second I/O block, at the I/O base that LPC_SECOND_IO_BAR sets. Registers are
// offsets from that base.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

constexpr uint16_t IO500_BASE = 0x0500;  // the I/O base the module gives the block

// 32-bit. Reset control: bit 30 turns the next full reset into a global reset.
constexpr uint16_t IO500_RESET_CONTROL_60 = 0x60;
constexpr REGISTER_FIELD<uint32_t> IO500_RESET_CONTROL_60_GLOBAL_RESET{30, 1};
