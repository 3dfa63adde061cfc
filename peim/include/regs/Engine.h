// The configuration registers of the SoC's engine device, PCI 0:26.0, reached through
// CONFIG_ADDRESS/CONFIG_DATA. Registers are offsets from ENGINE_BASE, a PciAddress;
// every one is 32 bits wide.
#pragma once

#include "hw/RegisterAccess.h"
#include "regs/Field.h"

constexpr uint32_t ENGINE_BASE = PciAddress(0, 26, 0, 0);

// Vendor identifier in bits 15..0, and the device identifier.
constexpr uint32_t ENGINE_IDENTIFIERS = 0x00;
constexpr REGISTER_FIELD<uint32_t> ENGINE_IDENTIFIERS_DEVICE_ID{16, 16};

// PCI command.
constexpr uint32_t ENGINE_COMMAND = 0x04;
constexpr REGISTER_FIELD<uint32_t> ENGINE_COMMAND_MEMORY_SPACE{1, 1};
constexpr REGISTER_FIELD<uint32_t> ENGINE_COMMAND_BUS_MASTER{2, 1};
constexpr REGISTER_FIELD<uint32_t> ENGINE_COMMAND_SERR{8, 1};

constexpr uint32_t ENGINE_BAR0 = 0x10;
constexpr uint32_t ENGINE_BAR1 = 0x14;

// Read-only. The engine's message to the host: set once it answered, the action it
// asks for.
constexpr uint32_t ENGINE_ENGINE_TO_HOST = 0x40;
constexpr REGISTER_FIELD<uint32_t> ENGINE_ENGINE_TO_HOST_ANSWERED{28, 1};
constexpr REGISTER_FIELD<uint32_t> ENGINE_ENGINE_TO_HOST_ACTION{25, 3};

// Read-only. The UMA the engine asks for: valid, failure, and its size in KiB.
constexpr uint32_t ENGINE_SIZE_STATUS = 0x44;
constexpr REGISTER_FIELD<uint32_t> ENGINE_SIZE_STATUS_VALID{31, 1};
constexpr REGISTER_FIELD<uint32_t> ENGINE_SIZE_STATUS_FAILURE{30, 1};
constexpr REGISTER_FIELD<uint32_t> ENGINE_SIZE_STATUS_KIB{0, 16};

// Read-only. Boot status: set when the engine moved two volumes into memory, and where
// they are counted from: the number of a 4 KiB page below 32 MiB.
constexpr uint32_t ENGINE_BOOT_STATUS = 0x50;
constexpr REGISTER_FIELD<uint32_t> ENGINE_BOOT_STATUS_VOLUMES_IN_MEMORY{1, 1};
constexpr REGISTER_FIELD<uint32_t> ENGINE_BOOT_STATUS_VOLUME_BASE{19, 13};

// The host's message to the engine: a message code and a status. Code 0x10, INIT_DONE:
// memory works and the UMA is in place.
constexpr uint32_t ENGINE_HOST_TO_ENGINE = 0x60;
constexpr REGISTER_FIELD<uint32_t> ENGINE_HOST_TO_ENGINE_MESSAGE{24, 8};
constexpr uint32_t ENGINE_HOST_TO_ENGINE_INIT_DONE = ENGINE_HOST_TO_ENGINE_MESSAGE.Place(0x10);
constexpr REGISTER_FIELD<uint32_t> ENGINE_HOST_TO_ENGINE_STATUS{0, 4};

// Set-up word written before the size request.
constexpr uint32_t ENGINE_SETUP = 0x80;

// UMA control: set once the UMA is in place, and bits 35..32 of its base.
constexpr uint32_t ENGINE_UMA_CONTROL = 0xC0;
constexpr REGISTER_FIELD<uint32_t> ENGINE_UMA_CONTROL_IN_PLACE{0, 1};
constexpr REGISTER_FIELD<uint32_t> ENGINE_UMA_CONTROL_BASE_HIGH{8, 4};

constexpr uint32_t ENGINE_UMA_BASE = 0xC4;  // UMA base, bits 31..0
constexpr uint32_t ENGINE_UMA_SIZE = 0xC8;  // UMA size in bytes
