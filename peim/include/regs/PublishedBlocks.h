// Blocks the module only places or publishes in CHIPSET_CONFIG_PPI: it touches no
// register in them.
#pragma once

#include <stdint.h>

constexpr uint32_t FED05_BASE = 0xFED05000;
constexpr uint32_t FEF_BASE = 0xFEF00000;  // placed by LPC_FEF_BAR
constexpr uint32_t FEF_SIZE = 0x100000;
