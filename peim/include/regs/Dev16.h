// The configuration registers of PCI 0:16.0 that the end of PEI switches off on SoC
// steppings 0 and 1. Registers are offsets from DEV16_BASE, a PciAddress.
#pragma once

#include "hw/RegisterAccess.h"
#include "regs/Field.h"

constexpr uint32_t DEV16_BASE = PciAddress(0, 16, 0, 0);

// 8-bit access to the PCI command register.
constexpr uint32_t DEV16_CMD = 0x04;
constexpr REGISTER_FIELD<uint8_t> DEV16_CMD_MEMORY_SPACE{1, 1};
constexpr REGISTER_FIELD<uint8_t> DEV16_CMD_BUS_MASTER{2, 1};

// 32-bit. BAR0: the function's memory; 0 when unassigned.
constexpr uint32_t DEV16_BAR0 = 0x10;
