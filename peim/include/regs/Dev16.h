// The configuration registers of PCI 0:16.0 that the end of PEI switches off on SoC
// steppings 0 and 1. Registers are offsets from DEV16_BASE, a PciAddress.
#pragma once

#include "hw/RegisterAccess.h"

constexpr uint32_t DEV16_BASE = PciAddress(0, 16, 0, 0);

// 8-bit access to the PCI command register.
constexpr uint32_t DEV16_CMD = 0x04;
constexpr uint8_t DEV16_CMD_MEMORY_SPACE = 1u << 1;
constexpr uint8_t DEV16_CMD_BUS_MASTER = 1u << 2;

// 32-bit. BAR0: the function's memory; 0 when unassigned.
constexpr uint32_t DEV16_BAR0 = 0x10;
