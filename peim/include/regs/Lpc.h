// The configuration registers of the chipset function PCI 0:31.0 (LPC): identity,
// command, and the base-address registers that place the fixed blocks. Registers are
// offsets from LPC_BASE, a PciAddress.
#pragma once

#include "hw/RegisterAccess.h"
#include "regs/Field.h"

constexpr uint32_t LPC_BASE = PciAddress(0, 31, 0, 0);

// 16-bit, read-only. Device identifier.
constexpr uint32_t LPC_DID = 0x02;

// 16-bit. PCI command.
constexpr uint32_t LPC_CMD = 0x04;
constexpr REGISTER_FIELD<uint16_t> LPC_CMD_IO_SPACE{0, 1};
constexpr REGISTER_FIELD<uint16_t> LPC_CMD_MEMORY_SPACE{1, 1};
constexpr REGISTER_FIELD<uint16_t> LPC_CMD_BUS_MASTER{2, 1};
constexpr REGISTER_FIELD<uint16_t> LPC_CMD_SERR{8, 1};  // SERR# enable

// 8-bit, read-only. Revision identifier; gives the SoC stepping.
constexpr uint32_t LPC_RID = 0x08;

// 16-bit. I/O base of the ACPI power-management block; bit 1 enables it.
constexpr uint32_t LPC_ACPI_IO_BAR = 0x40;
constexpr REGISTER_FIELD<uint16_t> LPC_ACPI_IO_BAR_ENABLE{1, 1};

// 32-bit. Base of the power-management block; bit 1 enables it, bits 8..0 are not address.
constexpr uint32_t LPC_PMC_BAR = 0x44;
constexpr REGISTER_FIELD<uint32_t> LPC_PMC_BAR_ENABLE{1, 1};
constexpr REGISTER_FIELD<uint32_t> LPC_PMC_BAR_ADDRESS{9, 23};

// 16-bit (read as 32 through CONFIG_ADDRESS). I/O base of the second I/O block; bit 1
// enables it, bit 0 is another flag.
constexpr uint32_t LPC_SECOND_IO_BAR = 0x48;
constexpr REGISTER_FIELD<uint16_t> LPC_SECOND_IO_BAR_ENABLE{1, 1};
constexpr REGISTER_FIELD<uint32_t> LPC_SECOND_IO_BAR_FLAGS{0, 2};  // not address

// 32-bit. Base of the pad-configuration block; bit 1 enables it.
constexpr uint32_t LPC_PAD_BAR = 0x4C;
constexpr REGISTER_FIELD<uint32_t> LPC_PAD_BAR_ENABLE{1, 1};
constexpr REGISTER_FIELD<uint32_t> LPC_PAD_BAR_ADDRESS{14, 18};

// 32-bit. Base of the legacy block; bit 1 enables it.
constexpr uint32_t LPC_LEGACY_BAR = 0x50;
constexpr REGISTER_FIELD<uint32_t> LPC_LEGACY_BAR_ENABLE{1, 1};
constexpr REGISTER_FIELD<uint32_t> LPC_LEGACY_BAR_ADDRESS{9, 23};

// 32-bit. Base of the flash controller block; bit 1 enables it, bits 8..0 are not address.
constexpr uint32_t LPC_SPI_BAR = 0x54;
constexpr REGISTER_FIELD<uint32_t> LPC_SPI_BAR_ENABLE{1, 1};
constexpr REGISTER_FIELD<uint32_t> LPC_SPI_BAR_ADDRESS{9, 23};

// 32-bit. Base of the block at 0xFEF00000; bit 1 enables it.
constexpr uint32_t LPC_FEF_BAR = 0x58;
constexpr REGISTER_FIELD<uint32_t> LPC_FEF_BAR_ENABLE{1, 1};
constexpr REGISTER_FIELD<uint32_t> LPC_FEF_BAR_ADDRESS{20, 12};

// 32-bit. Base of the block at 0xFED1C000; bit 0 enables it.
constexpr uint32_t LPC_FED1C_BAR = 0xF0;
constexpr REGISTER_FIELD<uint32_t> LPC_FED1C_BAR_ENABLE{0, 1};
constexpr REGISTER_FIELD<uint32_t> LPC_FED1C_BAR_ADDRESS{10, 22};
