// The configuration registers of the SoC's engine device, PCI 0:26.0, reached through
// CONFIG_ADDRESS/CONFIG_DATA. Registers are offsets from ENGINE_BASE, a PciAddress;
// every one is 32 bits wide.
#pragma once

#include "hw/RegisterAccess.h"

constexpr uint32_t ENGINE_BASE = PciAddress(0, 26, 0, 0);

// Vendor identifier in bits 15..0, device identifier in bits 31..16.
constexpr uint32_t ENGINE_IDENTIFIERS = 0x00;
constexpr uint32_t ENGINE_IDENTIFIERS_DEVICE_ID_SHIFT = 16;

// PCI command.
constexpr uint32_t ENGINE_COMMAND = 0x04;
constexpr uint32_t ENGINE_COMMAND_MEMORY_SPACE = 1u << 1;
constexpr uint32_t ENGINE_COMMAND_BUS_MASTER = 1u << 2;
constexpr uint32_t ENGINE_COMMAND_SERR = 1u << 8;

constexpr uint32_t ENGINE_BAR0 = 0x10;
constexpr uint32_t ENGINE_BAR1 = 0x14;

// Read-only. The engine's message to the host: bit 28 set once it answered, the action
// it asks for in bits 27..25.
constexpr uint32_t ENGINE_ENGINE_TO_HOST = 0x40;
constexpr uint32_t ENGINE_ENGINE_TO_HOST_ANSWERED = 1u << 28;
constexpr uint32_t ENGINE_ENGINE_TO_HOST_ACTION_SHIFT = 25;
constexpr uint32_t ENGINE_ENGINE_TO_HOST_ACTION = 0x7;  // before the shift

// Read-only. The UMA the engine asks for: bit 31 valid, bit 30 failure, KiB in 15..0.
constexpr uint32_t ENGINE_SIZE_STATUS = 0x44;
constexpr uint32_t ENGINE_SIZE_STATUS_VALID = 1u << 31;
constexpr uint32_t ENGINE_SIZE_STATUS_FAILURE = 1u << 30;
constexpr uint32_t ENGINE_SIZE_STATUS_KIB = 0xFFFF;

// Read-only. Boot status: bit 1 set when the engine moved two volumes into memory,
// bits 31..19 where (shifted right by 7, a 4 KiB-aligned address below 32 MiB).
constexpr uint32_t ENGINE_BOOT_STATUS = 0x50;
constexpr uint32_t ENGINE_BOOT_STATUS_VOLUMES_IN_MEMORY = 1u << 1;
constexpr uint32_t ENGINE_BOOT_STATUS_VOLUME_BASE_SHIFT = 7;
constexpr uint32_t ENGINE_BOOT_STATUS_VOLUME_BASE = 0x1FFF000;  // after the shift

// The host's message to the engine: a message code in bits 31..24, a status in 3..0.
constexpr uint32_t ENGINE_HOST_TO_ENGINE = 0x60;
constexpr uint32_t ENGINE_HOST_TO_ENGINE_MESSAGE_SHIFT = 24;
constexpr uint32_t ENGINE_HOST_TO_ENGINE_INIT_DONE = 0x10;  // memory works and the UMA is in place
constexpr uint32_t ENGINE_HOST_TO_ENGINE_STATUS = 0x0F;

// Set-up word written before the size request.
constexpr uint32_t ENGINE_SETUP = 0x80;

// UMA control: bits 35..32 of the UMA base in bits 11..8, bit 0 set once it is in place.
constexpr uint32_t ENGINE_UMA_CONTROL = 0xC0;
constexpr uint32_t ENGINE_UMA_CONTROL_IN_PLACE = 1u << 0;
constexpr uint32_t ENGINE_UMA_CONTROL_BASE_HIGH_SHIFT = 8;
constexpr uint32_t ENGINE_UMA_CONTROL_BASE_HIGH = 0xF;  // before the shift

constexpr uint32_t ENGINE_UMA_BASE = 0xC4;  // UMA base, bits 31..0
constexpr uint32_t ENGINE_UMA_SIZE = 0xC8;  // UMA size in bytes
