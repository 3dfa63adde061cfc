// The reset control port.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

// 8-bit I/O. A write with bit 2 set starts a reset; bits 3 and 1 choose its kind.
constexpr uint16_t RESET_CONTROL = 0xCF9;
constexpr REGISTER_FIELD<uint8_t> RESET_CONTROL_SYSTEM_RESET{1, 1};  // a system (hard) reset rather than a CPU reset
constexpr REGISTER_FIELD<uint8_t> RESET_CONTROL_RESET_CPU{2, 1};     // the write that sets it starts the reset
constexpr REGISTER_FIELD<uint8_t> RESET_CONTROL_FULL_RESET{3, 1};    // the reset also cycles the power
// The bits that choose and start a reset; the others are kept by a read-modify-write.
constexpr uint8_t RESET_CONTROL_KIND =
    RESET_CONTROL_SYSTEM_RESET.Mask | RESET_CONTROL_RESET_CPU.Mask | RESET_CONTROL_FULL_RESET.Mask;
