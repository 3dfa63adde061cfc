// The configuration registers of PCI 0:23.0 that the end of PEI switches off from SoC
// stepping 2 on. Registers are offsets from DEV23_BASE, a PciAddress. (The I2C board
// device at 0x23, traced as DEV23.REG_*, is in BoardDevice.h.)
#pragma once

#include "hw/RegisterAccess.h"
#include "regs/Field.h"

constexpr uint32_t DEV23_BASE = PciAddress(0, 23, 0, 0);

// 8-bit access to the PCI command register.
constexpr uint32_t DEV23_CMD = 0x04;
constexpr REGISTER_FIELD<uint8_t> DEV23_CMD_MEMORY_SPACE{1, 1};
constexpr REGISTER_FIELD<uint8_t> DEV23_CMD_BUS_MASTER{2, 1};

// 32-bit. BAR0: the function's memory; 0 when unassigned.
constexpr uint32_t DEV23_BAR0 = 0x10;
