// The legacy block at 0xFED08000, placed by LPC_LEGACY_BAR. Registers are offsets from
// LEGACY_BASE; every one is 16 bits wide unless said otherwise.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

constexpr uint32_t LEGACY_BASE = 0xFED08000;
constexpr uint32_t LEGACY_SIZE = 0x1000;

constexpr uint32_t LEGACY_CONTROL_24 = 0x24;  // a control word, written 0 on every boot
constexpr uint32_t LEGACY_CONTROL_26 = 0x26;  // a control word, written 7 when "Setup" asks for it

// The words at 0x40..0x5E each take a fixed value at boot.
constexpr uint32_t LEGACY_WORD_40 = 0x40;
constexpr uint32_t LEGACY_WORD_42 = 0x42;
constexpr uint32_t LEGACY_WORD_44 = 0x44;
constexpr uint32_t LEGACY_WORD_48 = 0x48;
constexpr uint32_t LEGACY_WORD_4A = 0x4A;
constexpr uint32_t LEGACY_WORD_4C = 0x4C;
constexpr uint32_t LEGACY_WORD_50 = 0x50;
constexpr uint32_t LEGACY_WORD_54 = 0x54;
constexpr uint32_t LEGACY_WORD_5A = 0x5A;
constexpr uint32_t LEGACY_WORD_5C = 0x5C;

// 8-bit. A legacy control byte.
constexpr uint32_t LEGACY_CONTROL_80 = 0x80;
constexpr REGISTER_FIELD<uint8_t> LEGACY_CONTROL_80_BIT4{4, 1};  // set during the legacy set-up
