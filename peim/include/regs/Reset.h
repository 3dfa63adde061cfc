// The reset control port.
#pragma once

#include <stdint.h>

// 8-bit I/O. A write with bit 2 set starts a reset; bits 3 and 1 choose its kind.
constexpr uint16_t RESET_CONTROL = 0xCF9;
constexpr uint8_t RESET_CONTROL_SYSTEM_RESET = 1u << 1;  // a system (hard) reset rather than a CPU reset
constexpr uint8_t RESET_CONTROL_RESET_CPU = 1u << 2;     // the write that sets it starts the reset
constexpr uint8_t RESET_CONTROL_FULL_RESET = 1u << 3;    // the reset also cycles the power
// The bits that choose and start a reset; the others are kept by a read-modify-write.
constexpr uint8_t RESET_CONTROL_KIND = RESET_CONTROL_SYSTEM_RESET | RESET_CONTROL_RESET_CPU | RESET_CONTROL_FULL_RESET;
