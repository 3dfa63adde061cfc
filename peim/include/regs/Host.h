// The configuration registers of the host bridge, PCI 0:0.0: identity, and the
// message-bus window through which the SoC's units are reached. Registers are offsets
// from HOST_BASE, a PciAddress.
#pragma once

#include "hw/RegisterAccess.h"
#include "regs/Field.h"

constexpr uint32_t HOST_BASE = PciAddress(0, 0, 0, 0);

// 16-bit, read-only. Device identifier.
constexpr uint32_t HOST_DID = 0x02;
// 8-bit, read-only. Revision identifier.
constexpr uint32_t HOST_RID = 0x08;

// 32-bit. Message-bus control; writing it runs the transaction:
// [opcode 31..24][port 23..16][register bits 7..0 in 15..8][byte enables 7..4][0 3..0].
constexpr uint32_t HOST_SIDEBAND_CONTROL = 0xD0;
constexpr REGISTER_FIELD<uint32_t> HOST_SIDEBAND_CONTROL_OPCODE{24, 8};
constexpr REGISTER_FIELD<uint32_t> HOST_SIDEBAND_CONTROL_PORT{16, 8};
constexpr REGISTER_FIELD<uint32_t> HOST_SIDEBAND_CONTROL_REGISTER{8, 8};      // the register number's low byte
constexpr REGISTER_FIELD<uint32_t> HOST_SIDEBAND_CONTROL_BYTE_ENABLES{4, 4};  // one bit per data byte
// Opcodes, the numbers OPCODE takes: each unit takes one of the two pairs.
constexpr uint8_t HOST_SIDEBAND_CONTROL_OPCODE_READ = 0x00;            // ports 0x17
constexpr uint8_t HOST_SIDEBAND_CONTROL_OPCODE_WRITE = 0x01;           // ports 0x17 and 0x18
constexpr uint8_t HOST_SIDEBAND_CONTROL_OPCODE_REGISTER_READ = 0x06;   // ports 0x04 and 0xA0
constexpr uint8_t HOST_SIDEBAND_CONTROL_OPCODE_REGISTER_WRITE = 0x07;  // ports 0x04 and 0xA0
constexpr uint8_t HOST_SIDEBAND_CONTROL_ALL_BYTES = 0xF;               // the BYTE_ENABLES of a whole 32-bit register

// 32-bit. Message-bus data: the value to write, or what a read transaction returned.
constexpr uint32_t HOST_SIDEBAND_DATA = 0xD4;

// 32-bit. Message-bus extended address: the register number with its low 8 bits clear.
constexpr uint32_t HOST_SIDEBAND_EXTENDED_ADDRESS = 0xD8;
constexpr REGISTER_FIELD<uint32_t> HOST_SIDEBAND_EXTENDED_ADDRESS_REGISTER{8, 24};
