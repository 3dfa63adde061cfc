// The high-precision event timer at 0xFED00000, IA-PC HPET layout.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

constexpr uint32_t HPET_BASE = 0xFED00000;

// 32-bit register, reached with byte accesses. General configuration.
constexpr uint32_t HPET_CONFIGURATION = 0x10;
constexpr REGISTER_FIELD<uint8_t> HPET_CONFIGURATION_ENABLE{0, 1};  // ENABLE_CNF: the main counter runs
