// The SoC's I2C host controllers, PCI 0:24.1 to 0:24.5 for buses 0 to 4, traced as
// I2C<b>_CFG (configuration space) and I2C<b> (the register block behind BAR0).
// I2C_CFG_* are offsets in a controller function's configuration space; I2C_* are
// offsets from its BAR0.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

//
// Configuration space of a controller function.
//

// 32-bit read of the vendor and device identifiers; all ones when the function is absent.
constexpr uint32_t I2C_CFG_VID = 0x00;
constexpr uint32_t I2C_CFG_VID_ABSENT = 0xFFFFFFFF;

// 32-bit access to the PCI command register.
constexpr uint32_t I2C_CFG_CMD = 0x04;
constexpr REGISTER_FIELD<uint32_t> I2C_CFG_CMD_MEMORY_SPACE{1, 1};
constexpr REGISTER_FIELD<uint32_t> I2C_CFG_CMD_BUS_MASTER{2, 1};

// 32-bit. BAR0: the controller's 4 KiB register block; BAR1: its second window.
constexpr uint32_t I2C_CFG_BAR0 = 0x10;
constexpr uint32_t I2C_CFG_BAR1 = 0x14;
constexpr REGISTER_FIELD<uint32_t> I2C_CFG_BAR_ADDRESS{12, 20};  // the address bits of either BAR

//
// The controller's registers; 16-bit accesses unless said otherwise.
//

// Control: master mode, speed, restart support, slave disable.
constexpr uint32_t I2C_CONTROL = 0x00;
constexpr REGISTER_FIELD<uint16_t> I2C_CONTROL_MASTER_MODE{0, 1};
constexpr REGISTER_FIELD<uint16_t> I2C_CONTROL_SPEED{1, 2};
constexpr uint16_t I2C_CONTROL_SPEED_FAST = I2C_CONTROL_SPEED.Place(2);  // 400 kHz
constexpr REGISTER_FIELD<uint16_t> I2C_CONTROL_RESTART_ENABLE{5, 1};
constexpr REGISTER_FIELD<uint16_t> I2C_CONTROL_SLAVE_DISABLE{6, 1};

// 16- or 32-bit. Target address, 7 or 10 bits, and the choice of 10-bit addressing.
constexpr uint32_t I2C_TARGET_ADDRESS = 0x04;
constexpr REGISTER_FIELD<uint16_t> I2C_TARGET_ADDRESS_ADDRESS{0, 10};
constexpr uint16_t I2C_TARGET_ADDRESS_7BIT_MAX = 0x7F;  // the largest 7-bit address
constexpr REGISTER_FIELD<uint16_t> I2C_TARGET_ADDRESS_10BIT{12, 1};

// Data and command: a write queues a byte or a read command, a read pops the receive FIFO.
constexpr uint32_t I2C_DATA_COMMAND = 0x10;
constexpr REGISTER_FIELD<uint16_t> I2C_DATA_COMMAND_DATA{0, 8};      // the data byte
constexpr REGISTER_FIELD<uint16_t> I2C_DATA_COMMAND_READ{8, 1};      // read a byte rather than send one
constexpr REGISTER_FIELD<uint16_t> I2C_DATA_COMMAND_STOP{9, 1};      // STOP after this byte
constexpr REGISTER_FIELD<uint16_t> I2C_DATA_COMMAND_RESTART{10, 1};  // RESTART before this byte

// SCL high and low counts, in controller clock cycles, for 100 kHz and 400 kHz.
constexpr uint32_t I2C_STD_CLOCK_HIGH = 0x14;
constexpr uint32_t I2C_STD_CLOCK_LOW = 0x18;
constexpr uint32_t I2C_FAST_CLOCK_HIGH = 0x1C;
constexpr uint32_t I2C_FAST_CLOCK_LOW = 0x20;

// Interrupt mask; 0 masks every interrupt.
constexpr uint32_t I2C_INTR_MASK = 0x30;

// Read-only. Raw interrupt status; a transmit abort latches bit 6 until CLEAR_TX_ABORT is read.
constexpr uint32_t I2C_RAW_INTR_STATUS = 0x34;
constexpr REGISTER_FIELD<uint16_t> I2C_RAW_INTR_STATUS_TX_ABORT{6, 1};

// Receive and transmit FIFO thresholds.
constexpr uint32_t I2C_RX_THRESHOLD = 0x38;
constexpr uint32_t I2C_TX_THRESHOLD = 0x3C;

// Read-only; a read clears the latched transmit abort.
constexpr uint32_t I2C_CLEAR_TX_ABORT = 0x54;

// Enable: switches the controller on.
constexpr uint32_t I2C_ENABLE = 0x6C;
constexpr REGISTER_FIELD<uint16_t> I2C_ENABLE_ENABLE{0, 1};

// 16- or 32-bit, read-only. FIFO and activity status.
constexpr uint32_t I2C_STATUS = 0x70;
constexpr REGISTER_FIELD<uint32_t> I2C_STATUS_TX_FIFO_NOT_FULL{1, 1};
constexpr REGISTER_FIELD<uint32_t> I2C_STATUS_TX_FIFO_EMPTY{2, 1};
constexpr REGISTER_FIELD<uint32_t> I2C_STATUS_RX_FIFO_NOT_EMPTY{3, 1};
constexpr REGISTER_FIELD<uint32_t> I2C_STATUS_MASTER_ACTIVITY{5, 1};

// 32-bit. SDA hold time after SCL falls, in controller clock cycles.
constexpr uint32_t I2C_SDA_HOLD = 0x7C;

// Read-only. Shows whether the controller is enabled.
constexpr uint32_t I2C_ENABLE_STATUS = 0x9C;
constexpr REGISTER_FIELD<uint16_t> I2C_ENABLE_STATUS_ENABLED{0, 1};

// 32-bit. Two private registers of the SoC's controllers, written 0x804 first.
constexpr uint32_t I2C_PRIVATE_800 = 0x800;
constexpr uint32_t I2C_PRIVATE_804 = 0x804;
