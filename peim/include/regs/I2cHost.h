// The SoC's I2C host controllers, PCI 0:24.1 to 0:24.5 for buses 0 to 4, traced as
// I2C<b>_CFG (configuration space) and I2C<b> (the register block behind BAR0).
// I2C_CFG_* are offsets in a controller function's configuration space; I2C_* are
// offsets from its BAR0.
#pragma once

#include <stdint.h>

//
// Configuration space of a controller function.
//

// 32-bit read of the vendor and device identifiers; all ones when the function is absent.
constexpr uint32_t I2C_CFG_VID = 0x00;
constexpr uint32_t I2C_CFG_VID_ABSENT = 0xFFFFFFFF;

// 32-bit access to the PCI command register.
constexpr uint32_t I2C_CFG_CMD = 0x04;
constexpr uint32_t I2C_CFG_CMD_MEMORY_SPACE = 1u << 1;
constexpr uint32_t I2C_CFG_CMD_BUS_MASTER = 1u << 2;

// 32-bit. BAR0: the controller's 4 KiB register block; BAR1: its second window.
constexpr uint32_t I2C_CFG_BAR0 = 0x10;
constexpr uint32_t I2C_CFG_BAR1 = 0x14;
constexpr uint32_t I2C_CFG_BAR_ADDRESS = 0xFFFFF000;  // the address bits of either BAR

//
// The controller's registers; 16-bit accesses unless said otherwise.
//

// Control: master mode, speed, restart support, slave disable.
constexpr uint32_t I2C_CONTROL = 0x00;
constexpr uint16_t I2C_CONTROL_MASTER_MODE = 1u << 0;
constexpr uint16_t I2C_CONTROL_SPEED_FAST = 2u << 1;  // bits 2..1 = 2: 400 kHz
constexpr uint16_t I2C_CONTROL_RESTART_ENABLE = 1u << 5;
constexpr uint16_t I2C_CONTROL_SLAVE_DISABLE = 1u << 6;

// 16- or 32-bit. Target address, 7 or 10 bits; bit 12 selects 10-bit addressing.
constexpr uint32_t I2C_TARGET_ADDRESS = 0x04;
constexpr uint16_t I2C_TARGET_ADDRESS_ADDRESS = 0x3FF;
constexpr uint16_t I2C_TARGET_ADDRESS_7BIT_MAX = 0x7F;
constexpr uint16_t I2C_TARGET_ADDRESS_10BIT = 1u << 12;

// Data and command: a write queues a byte or a read command, a read pops the receive FIFO.
constexpr uint32_t I2C_DATA_COMMAND = 0x10;
constexpr uint16_t I2C_DATA_COMMAND_DATA = 0xFF;        // bits 7..0, the data byte
constexpr uint16_t I2C_DATA_COMMAND_READ = 1u << 8;     // read a byte rather than send one
constexpr uint16_t I2C_DATA_COMMAND_STOP = 1u << 9;     // STOP after this byte
constexpr uint16_t I2C_DATA_COMMAND_RESTART = 1u << 10;  // RESTART before this byte

// SCL high and low counts, in controller clock cycles, for 100 kHz and 400 kHz.
constexpr uint32_t I2C_STD_CLOCK_HIGH = 0x14;
constexpr uint32_t I2C_STD_CLOCK_LOW = 0x18;
constexpr uint32_t I2C_FAST_CLOCK_HIGH = 0x1C;
constexpr uint32_t I2C_FAST_CLOCK_LOW = 0x20;

// Interrupt mask; 0 masks every interrupt.
constexpr uint32_t I2C_INTR_MASK = 0x30;

// Read-only. Raw interrupt status; a transmit abort latches bit 6 until CLEAR_TX_ABORT is read.
constexpr uint32_t I2C_RAW_INTR_STATUS = 0x34;
constexpr uint16_t I2C_RAW_INTR_STATUS_TX_ABORT = 1u << 6;

// Receive and transmit FIFO thresholds.
constexpr uint32_t I2C_RX_THRESHOLD = 0x38;
constexpr uint32_t I2C_TX_THRESHOLD = 0x3C;

// Read-only; a read clears the latched transmit abort.
constexpr uint32_t I2C_CLEAR_TX_ABORT = 0x54;

// Enable: bit 0 switches the controller on.
constexpr uint32_t I2C_ENABLE = 0x6C;
constexpr uint16_t I2C_ENABLE_ENABLE = 1u << 0;

// 16- or 32-bit, read-only. FIFO and activity status.
constexpr uint32_t I2C_STATUS = 0x70;
constexpr uint32_t I2C_STATUS_TX_FIFO_NOT_FULL = 1u << 1;
constexpr uint32_t I2C_STATUS_TX_FIFO_EMPTY = 1u << 2;
constexpr uint32_t I2C_STATUS_RX_FIFO_NOT_EMPTY = 1u << 3;
constexpr uint32_t I2C_STATUS_MASTER_ACTIVITY = 1u << 5;

// 32-bit. SDA hold time after SCL falls, in controller clock cycles.
constexpr uint32_t I2C_SDA_HOLD = 0x7C;

// Read-only. Bit 0 shows whether the controller is enabled.
constexpr uint32_t I2C_ENABLE_STATUS = 0x9C;
constexpr uint16_t I2C_ENABLE_STATUS_ENABLED = 1u << 0;

// 32-bit. Two private registers of the SoC's controllers, written 0x804 first.
constexpr uint32_t I2C_PRIVATE_800 = 0x800;
constexpr uint32_t I2C_PRIVATE_804 = 0x804;
