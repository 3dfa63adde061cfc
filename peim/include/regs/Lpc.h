// The configuration registers of the chipset function PCI 0:31.0 (LPC): identity,
// command, and the base-address registers that place the fixed blocks. Registers are
// offsets from LPC_BASE, a PciAddress.
#pragma once

#include "hw/RegisterAccess.h"

constexpr uint32_t LPC_BASE = PciAddress(0, 31, 0, 0);

// 16-bit, read-only. Device identifier.
constexpr uint32_t LPC_DID = 0x02;

// 16-bit. PCI command.
constexpr uint32_t LPC_CMD = 0x04;
constexpr uint16_t LPC_CMD_IO_SPACE = 1u << 0;
constexpr uint16_t LPC_CMD_MEMORY_SPACE = 1u << 1;
constexpr uint16_t LPC_CMD_BUS_MASTER = 1u << 2;
constexpr uint16_t LPC_CMD_SERR = 1u << 8;  // SERR# enable

// 8-bit, read-only. Revision identifier; gives the SoC stepping.
constexpr uint32_t LPC_RID = 0x08;

// 16-bit. I/O base of the ACPI power-management block; bit 1 enables it.
constexpr uint32_t LPC_ACPI_IO_BAR = 0x40;
constexpr uint16_t LPC_ACPI_IO_BAR_ENABLE = 1u << 1;

// 32-bit. Base of the power-management block; bit 1 enables it, bits 8..0 are not address.
constexpr uint32_t LPC_PMC_BAR = 0x44;
constexpr uint32_t LPC_PMC_BAR_ENABLE = 1u << 1;
constexpr uint32_t LPC_PMC_BAR_ADDRESS = 0xFFFFFE00;

// 16-bit (read as 32 through CONFIG_ADDRESS). I/O base of the second I/O block; bit 1
// enables it, bit 0 is another flag.
constexpr uint32_t LPC_SECOND_IO_BAR = 0x48;
constexpr uint16_t LPC_SECOND_IO_BAR_ENABLE = 1u << 1;
constexpr uint32_t LPC_SECOND_IO_BAR_FLAGS = 0x3;  // bits 1..0, not address

// 32-bit. Base of the pad-configuration block; bit 1 enables it.
constexpr uint32_t LPC_PAD_BAR = 0x4C;
constexpr uint32_t LPC_PAD_BAR_ENABLE = 1u << 1;
constexpr uint32_t LPC_PAD_BAR_ADDRESS = 0xFFFFC000;

// 32-bit. Base of the legacy block; bit 1 enables it.
constexpr uint32_t LPC_LEGACY_BAR = 0x50;
constexpr uint32_t LPC_LEGACY_BAR_ENABLE = 1u << 1;
constexpr uint32_t LPC_LEGACY_BAR_ADDRESS = 0xFFFFFE00;

// 32-bit. Base of the flash controller block; bit 1 enables it, bits 8..0 are not address.
constexpr uint32_t LPC_SPI_BAR = 0x54;
constexpr uint32_t LPC_SPI_BAR_ENABLE = 1u << 1;
constexpr uint32_t LPC_SPI_BAR_ADDRESS = 0xFFFFFE00;

// 32-bit. Base of the block at 0xFEF00000; bit 1 enables it.
constexpr uint32_t LPC_FEF_BAR = 0x58;
constexpr uint32_t LPC_FEF_BAR_ENABLE = 1u << 1;
constexpr uint32_t LPC_FEF_BAR_ADDRESS = 0xFFF00000;

// 32-bit. Base of the block at 0xFED1C000; bit 0 enables it.
constexpr uint32_t LPC_FED1C_BAR = 0xF0;
constexpr uint32_t LPC_FED1C_BAR_ENABLE = 1u << 0;
constexpr uint32_t LPC_FED1C_BAR_ADDRESS = 0xFFFFFC00;
