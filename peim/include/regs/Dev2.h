// The configuration registers of PCI 0:2.0 the module uses. Registers are offsets from
// DEV2_BASE, a PciAddress.
#pragma once

#include "hw/RegisterAccess.h"
#include "regs/Field.h"

constexpr uint32_t DEV2_BASE = PciAddress(0, 2, 0, 0);

// 16- and 32-bit access. A control register: a range choice and, below it, a field
// from bit 3 up.
constexpr uint32_t DEV2_CONTROL_50 = 0x50;
constexpr REGISTER_FIELD<uint16_t> DEV2_CONTROL_50_RANGE{8, 2};
constexpr uint16_t DEV2_CONTROL_50_RANGE_1 = DEV2_CONTROL_50_RANGE.Place(1);
constexpr uint16_t DEV2_CONTROL_50_RANGE_2 = DEV2_CONTROL_50_RANGE.Place(2);
constexpr REGISTER_FIELD<uint16_t> DEV2_CONTROL_50_FIELD{3, 5};

// 32-bit, read-only. Top of low memory, in bits 31..20.
constexpr uint32_t DEV2_TOLM = 0x70;
constexpr REGISTER_FIELD<uint32_t> DEV2_TOLM_ADDRESS{20, 12};

// 8-bit. A control byte, written with bit 7 set during the early platform set-up.
constexpr uint32_t DEV2_CONTROL_F4 = 0xF4;
constexpr REGISTER_FIELD<uint8_t> DEV2_CONTROL_F4_BIT7{7, 1};
