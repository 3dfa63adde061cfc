// The registers of the message-bus units the module programs, named SB<port>.<name>,
// or SB<port>.REG_<register> where the unit's register has no other name. Each unit
// sits at an 8-bit port and has 32-bit registers named by a 32-bit number; they are
// reached through the host bridge's window (Host.h).
#pragma once

#include <stdint.h>

#include "regs/Field.h"

//
// Port 0x04: a mode register and the bus-4 semaphore. Register opcodes.
//
constexpr uint8_t SB04_PORT = 0x04;

// Mode register: the sideband mode (written with byte 2 enabled only), and two bits set
// once the type-1 PMIC's board settings are made.
constexpr uint32_t SB04_REG_0006 = 0x0006;
constexpr REGISTER_FIELD<uint32_t> SB04_REG_0006_MODE{16, 2};
constexpr uint8_t SB04_REG_0006_MODE_BYTE_ENABLES = 1u << 2;  // the byte enables of byte 2, bits 23..16
constexpr REGISTER_FIELD<uint32_t> SB04_REG_0006_BOARD_SETTINGS{26, 2};

// The semaphore through which I2C bus 4 is shared with another master in the SoC: a
// written 1 in bit 1 requests the bus, bit 0 reads 1 while the host owns it and a
// written 0 there gives it back.
constexpr uint32_t SB04_SEMAPHORE = 0x0007;
constexpr REGISTER_FIELD<uint32_t> SB04_SEMAPHORE_OWNED{0, 1};
constexpr REGISTER_FIELD<uint32_t> SB04_SEMAPHORE_REQUEST{1, 1};

//
// Port 0x17: a unit with a memory buffer of its own. Read/write opcodes.
//
constexpr uint8_t SB17_PORT = 0x17;

constexpr uint32_t SB17_REG_1004 = 0x1004;
constexpr uint32_t SB17_REG_1100 = 0x1100;
constexpr uint32_t SB17_REG_1140 = 0x1140;
constexpr uint32_t SB17_REG_1180 = 0x1180;
constexpr uint32_t SB17_REG_11C0 = 0x11C0;
constexpr uint32_t SB17_REG_2004 = 0x2004;
constexpr uint32_t SB17_REG_2008 = 0x2008;
constexpr uint32_t SB17_REG_200C = 0x200C;
constexpr uint32_t SB17_BUFFER_BASE = 0x201C;       // buffer address, bits 31..0; 0 when the unit has none
constexpr uint32_t SB17_BUFFER_BASE_HIGH = 0x2020;  // buffer address, bits 63..32
constexpr uint32_t SB17_BUFFER_SIZE = 0x2024;       // N / 2 for a live buffer of N pages
constexpr uint32_t SB17_REG_2100 = 0x2100;
constexpr uint32_t SB17_REG_2104 = 0x2104;
constexpr uint32_t SB17_REG_2108 = 0x2108;
constexpr uint32_t SB17_REG_210C = 0x210C;
constexpr uint32_t SB17_REG_2110 = 0x2110;
constexpr uint32_t SB17_REG_2114 = 0x2114;
constexpr uint32_t SB17_REG_2118 = 0x2118;
constexpr uint32_t SB17_REG_211C = 0x211C;
constexpr uint32_t SB17_REG_2120 = 0x2120;

//
// Port 0x18: written only (write opcode), through CONFIG_ADDRESS/CONFIG_DATA. A record
// word written to 0x0000 announces an entry; the next write to 0x0004 carries its value.
//
constexpr uint8_t SB18_PORT = 0x18;

// Record word: [sequence 31..16][1 15][0 14][register bits 15..2 in 13..0].
constexpr uint32_t SB18_REG_0000 = 0x0000;
constexpr REGISTER_FIELD<uint32_t> SB18_REG_0000_SEQUENCE{16, 16};
constexpr REGISTER_FIELD<uint32_t> SB18_REG_0000_ENTRY{15, 1};
constexpr REGISTER_FIELD<uint32_t> SB18_REG_0000_REGISTER{0, 14};  // the register number in 32-bit words
// The value of the announced entry.
constexpr uint32_t SB18_REG_0004 = 0x0004;
// The end of a recorded pass: PASS_END holds the close flag 0x100 OR the low byte of the
// next entry number.
constexpr uint32_t SB18_REG_0008 = 0x0008;
constexpr REGISTER_FIELD<uint32_t> SB18_REG_0008_PASS_END{8, 9};
constexpr uint32_t SB18_REG_0008_PASS_END_CLOSE = 0x100;
constexpr uint32_t SB18_REG_0080 = 0x0080;
constexpr uint32_t SB18_REG_0084 = 0x0084;
constexpr uint32_t SB18_REG_0088 = 0x0088;
constexpr uint32_t SB18_REG_008C = 0x008C;
constexpr uint32_t SB18_REG_00A8 = 0x00A8;
constexpr uint32_t SB18_REG_9700 = 0x9700;
constexpr uint32_t SB18_REG_9704 = 0x9704;
constexpr uint32_t SB18_REG_9708 = 0x9708;
constexpr uint32_t SB18_REG_970C = 0x970C;
constexpr uint32_t SB18_REG_9900 = 0x9900;
constexpr uint32_t SB18_REG_9904 = 0x9904;
constexpr uint32_t SB18_REG_9908 = 0x9908;
constexpr uint32_t SB18_REG_990C = 0x990C;
constexpr uint32_t SB18_REG_9C00 = 0x9C00;
constexpr uint32_t SB18_REG_9C04 = 0x9C04;
constexpr uint32_t SB18_REG_9C08 = 0x9C08;
constexpr uint32_t SB18_REG_9C0C = 0x9C0C;

//
// Port 0xA0: control registers that "Setup" enables one by one. Register opcodes.
// Each has a 4-bit field and two bits 21..20 that the update clears.
//
constexpr uint8_t SBA0_PORT = 0xA0;

constexpr REGISTER_FIELD<uint32_t> SBA0_CONTROL_FIELD{2, 4};
constexpr REGISTER_FIELD<uint32_t> SBA0_CONTROL_BITS_21_20{20, 2};

constexpr uint32_t SBA0_REG_0240 = 0x0240;
constexpr uint32_t SBA0_REG_0248 = 0x0248;
constexpr uint32_t SBA0_REG_0250 = 0x0250;
constexpr uint32_t SBA0_REG_0258 = 0x0258;
constexpr uint32_t SBA0_REG_0260 = 0x0260;
constexpr uint32_t SBA0_REG_0268 = 0x0268;
constexpr uint32_t SBA0_REG_0280 = 0x0280;
constexpr uint32_t SBA0_REG_0288 = 0x0288;
constexpr uint32_t SBA0_REG_0290 = 0x0290;
constexpr uint32_t SBA0_REG_0298 = 0x0298;
constexpr uint32_t SBA0_REG_02A0 = 0x02A0;
constexpr uint32_t SBA0_REG_02A8 = 0x02A8;
constexpr uint32_t SBA0_REG_02B0 = 0x02B0;
constexpr uint32_t SBA0_REG_02B8 = 0x02B8;
