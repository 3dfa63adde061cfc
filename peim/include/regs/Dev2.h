// The configuration registers of PCI 0:2.0 the module uses. Registers are offsets from
// DEV2_BASE, a PciAddress.
#pragma once

#include "hw/RegisterAccess.h"

constexpr uint32_t DEV2_BASE = PciAddress(0, 2, 0, 0);

// 16- and 32-bit access. A control register: a range choice in bits 9..8 and a field
// from bit 3 up.
constexpr uint32_t DEV2_CONTROL_50 = 0x50;
constexpr uint16_t DEV2_CONTROL_50_RANGE_1 = 1u << 8;
constexpr uint16_t DEV2_CONTROL_50_RANGE_2 = 1u << 9;
constexpr uint32_t DEV2_CONTROL_50_FIELD_SHIFT = 3;

// 32-bit, read-only. Top of low memory, in bits 31..20.
constexpr uint32_t DEV2_TOLM = 0x70;
constexpr uint32_t DEV2_TOLM_ADDRESS = 0xFFF00000;

// 8-bit. A control byte, written with bit 7 set during the early platform set-up.
constexpr uint32_t DEV2_CONTROL_F4 = 0xF4;
constexpr uint8_t DEV2_CONTROL_F4_BIT7 = 1u << 7;
