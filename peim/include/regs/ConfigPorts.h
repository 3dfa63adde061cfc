// The PCI configuration mechanism through I/O ports 0xCF8/0xCFC.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

// 32-bit I/O. Selects the configuration register that CONFIG_DATA reaches:
// [enable 31][30..24][bus 23..16][device 15..11][function 10..8][register 7..2][00].
constexpr uint16_t CONFIG_ADDRESS = 0xCF8;
constexpr REGISTER_FIELD<uint32_t> CONFIG_ADDRESS_ENABLE{31, 1};
// Set as well on the message-bus window's I/O path.
constexpr REGISTER_FIELD<uint32_t> CONFIG_ADDRESS_BITS_30_29{29, 2};
constexpr REGISTER_FIELD<uint32_t> CONFIG_ADDRESS_BUS_DEVICE_FUNCTION{8, 16};
constexpr REGISTER_FIELD<uint32_t> CONFIG_ADDRESS_REGISTER{2, 6};  // dword registers 0x00..0xFC only

// 32-bit I/O. The configuration register CONFIG_ADDRESS selects.
constexpr uint16_t CONFIG_DATA = 0xCFC;
