// The flash (SPI) controller block at 0xFED01000, placed by LPC_SPI_BAR. Registers are
// offsets from the block's base.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

constexpr uint32_t SPI_BASE = 0xFED01000;
constexpr uint32_t SPI_SIZE = 0x1000;

// 32-bit, read-only. Controller status.
constexpr uint32_t SPI_STATUS = 0x04;
constexpr REGISTER_FIELD<uint32_t> SPI_STATUS_BIT14{14, 1};  // set: CONTROL_B0 is cleared and STATUS_B4 read at boot

// 32-bit. A controller setting, cleared when SPI_STATUS bit 14 is set.
constexpr uint32_t SPI_CONTROL_B0 = 0xB0;

// 32-bit, read-only. Read once after SPI_CONTROL_B0 is cleared.
constexpr uint32_t SPI_STATUS_B4 = 0xB4;

// 8-bit. Write control: bit 0 lets writes reach the flash device.
constexpr uint32_t SPI_WRITE_CONTROL = 0xFC;
constexpr REGISTER_FIELD<uint8_t> SPI_WRITE_CONTROL_WRITE_ENABLE{0, 1};
