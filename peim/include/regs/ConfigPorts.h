// The PCI configuration mechanism through I/O ports 0xCF8/0xCFC.
#pragma once

#include <stdint.h>

// 32-bit I/O. Selects the configuration register that CONFIG_DATA reaches:
// [enable 31][30..24][bus 23..16][device 15..11][function 10..8][register 7..2][00].
constexpr uint16_t CONFIG_ADDRESS = 0xCF8;
constexpr uint32_t CONFIG_ADDRESS_ENABLE = 1u << 31;
constexpr uint32_t CONFIG_ADDRESS_BITS_30_29 = 3u << 29;  // set as well on the message-bus window's I/O path
constexpr uint32_t CONFIG_ADDRESS_BUS_DEVICE_FUNCTION = 0x00FFFF00;
constexpr uint32_t CONFIG_ADDRESS_BUS_DEVICE_FUNCTION_SHIFT = 4;  // from bits 27..12 of a PciAddress
constexpr uint32_t CONFIG_ADDRESS_REGISTER = 0xFC;  // dword registers 0x00..0xFC only

// 32-bit I/O. The configuration register CONFIG_ADDRESS selects.
constexpr uint16_t CONFIG_DATA = 0xCFC;
