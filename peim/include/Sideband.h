// The message-bus window of the host bridge (PCI 0:0.0) and the sideband programming
// built on it.
//
// The SoC's internal units sit on a message bus, each at an 8-bit port, with 32-bit
// registers named by a 32-bit number (regs/MessageBus.h). The host reaches them through
// three registers of the host bridge's configuration space (regs/Host.h):
//   HOST_SIDEBAND_CONTROL           [opcode 31..24][port 23..16][register 7..0 in 15..8]
//                                   [byte enables 7..4][0]; writing it runs the transaction
//   HOST_SIDEBAND_DATA              the value to write, or the value a read transaction returned
//   HOST_SIDEBAND_EXTENDED_ADDRESS  the register number with its low 8 bits cleared
// One transaction must not be interleaved with another; nothing in the module starts a
// second one while the first is under way.
#pragma once

#include "pi/PiTypes.h"

//
// Window accesses through the memory-mapped configuration space. Arguments follow the
// fields of the control word: opcode, port, register, byte enables.
//

// Read: extended address, control, then the data register. Returns the value read.
uint32_t SidebandRead32(uint8_t Opcode, uint8_t Port, uint32_t Register, uint8_t ByteEnables);

// Write: extended address, data, then control. Returns Value.
uint32_t SidebandWrite32(uint8_t Opcode, uint8_t Port, uint32_t Register, uint8_t ByteEnables, uint32_t Value);

// Write with the data stored first: data, extended address, then control, the order the
// mode register of port 0x04 is written in by SetupSidebandBuffer. Returns Value.
uint32_t SidebandWriteDataFirst32(uint8_t Opcode, uint8_t Port, uint32_t Register, uint8_t ByteEnables, uint32_t Value);

// Read, then write (Value AND AndData) OR OrData back: six window accesses, the read's
// three then the write's three, with the same byte enables. Returns the value written.
uint32_t SidebandAndThenOr32(uint8_t ReadOpcode, uint8_t WriteOpcode, uint8_t Port, uint32_t Register,
                             uint8_t ByteEnables, uint32_t AndData, uint32_t OrData);

//
// The units on ports 0x17 and 0x18.
//

// One write of all four bytes to a port-0x17 register through the memory-mapped window.
void WriteSidebandPort17(uint32_t Register, uint32_t Value);

// One write of all four bytes to a port-0x18 register through ports 0xCF8/0xCFC, or,
// while Port18RecordMode is 1, one recorded entry: the record word to register 0x0000,
// then Value to register 0x0004. Port 0xCF8 is not saved or restored.
void WriteSidebandPort18(uint32_t Register, uint32_t Value);

// The fixed port-0x18 sequence; three values depend on the SoC stepping. In record mode
// a closing write announces the end of the recorded pass.
void ProgramPort18Sequence();

// The fixed port-0x17 sequence, with the port-0x18 sequence run inside it in the
// current record mode.
void ProgramPort17Sequence();

// The first step of the post-memory hook, after permanent memory is installed: by
// "Setup", gives the port-0x17 unit a buffer of 2 x N pages of EfiRuntimeServicesData
// (the lower N pages live, the upper N a copy of the buffer the unit held before), sets
// the 2-bit mode in bits 17..16 of port-0x04 register 0x06, and in mode 3 runs the
// port-0x17 and port-0x18 sequences, then the port-0x18 sequence again recorded. Does
// nothing when the "Setup" read finds no pool; any other failed read counts as all
// fields zero. Reports nothing.
void SetupSidebandBuffer(const EFI_PEI_SERVICES** PeiServices);

// 1: every port-0x18 write goes out as a numbered record entry. Starts at 0.
extern uint8_t Port18RecordMode;
// Number of the next recorded entry; wraps at 16 bits. Starts at 0.
extern uint16_t Port18RecordSequence;
