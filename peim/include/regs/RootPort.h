// The configuration registers of the four PCIe root ports, PCI 0:28.0 to 0:28.3, traced
// as RP0 to RP3. Registers are offsets from RP_BASE(Port), a PciAddress.
#pragma once

#include "hw/RegisterAccess.h"

constexpr uint32_t RP_COUNT = 4;
constexpr uint32_t RP_BASE(uint32_t Port) { return PciAddress(0, 28, Port, 0); }

// 32-bit. Bus numbers: primary in bits 7..0, secondary in 15..8, subordinate in 23..16.
constexpr uint32_t RP_BUS_NUMBERS = 0x18;
