// The message-bus window: its access orders through the memory-mapped configuration
// space, the port-0x17 write, and the port-0x18 write through ports 0xCF8/0xCFC with
// its record mode.

#include "ModuleGlobal.h"
#include "Sideband.h"
#include "hw/RegisterAccess.h"
#include "regs/ConfigPorts.h"
#include "regs/Host.h"
#include "regs/MessageBus.h"

// Only the value 1 turns recording on, and WriteSidebandPort18 tests it on each call.
// SetupSidebandBuffer clears it for the direct pass, then sets it to 1 and leaves it so.
MODULE_GLOBAL uint8_t Port18RecordMode = 0;
// Number the next recorded entry will carry. Direct writes leave it alone, and after 65535 it
// wraps to 0.
MODULE_GLOBAL uint16_t Port18RecordSequence = 0;

namespace {

constexpr uint32_t ControlWord(uint8_t Opcode, uint8_t Port, uint32_t Register, uint8_t ByteEnables) {
  return HOST_SIDEBAND_CONTROL_OPCODE.Place(Opcode) | HOST_SIDEBAND_CONTROL_PORT.Place(Port) |
         HOST_SIDEBAND_CONTROL_REGISTER.Place(Register) | HOST_SIDEBAND_CONTROL_BYTE_ENABLES.Place(ByteEnables);
}

constexpr uint32_t ExtendedAddress(uint32_t Register) {
  return Register & HOST_SIDEBAND_EXTENDED_ADDRESS_REGISTER.Mask;
}

// The I/O path selects a window register with CONFIG_ADDRESS: enable, bus 0, device 0,
// function 0 (the host bridge, HOST_BASE), the register's offset; bits 30..29 are set
// as well.
void WriteWindowThroughIo(uint32_t WindowRegister, uint32_t Value) {
  IoWrite32(CONFIG_ADDRESS, CONFIG_ADDRESS_ENABLE.Mask | CONFIG_ADDRESS_BITS_30_29.Mask | WindowRegister);
  IoWrite32(CONFIG_DATA, Value);
}

void WritePort18ThroughIo(uint32_t Register, uint32_t Value) {
  WriteWindowThroughIo(HOST_SIDEBAND_EXTENDED_ADDRESS, ExtendedAddress(Register));
  WriteWindowThroughIo(HOST_SIDEBAND_DATA, Value);
  // The control write starts the transaction, so it goes last, once address and data are loaded.
  WriteWindowThroughIo(HOST_SIDEBAND_CONTROL, ControlWord(HOST_SIDEBAND_CONTROL_OPCODE_WRITE, SB18_PORT, Register,
                                                          HOST_SIDEBAND_CONTROL_ALL_BYTES));
}

// A recorded entry is the record word to SB18_REG_0000, then the value to SB18_REG_0004.
constexpr uint32_t RecordWord(uint16_t Sequence, uint32_t Register) {
  return SB18_REG_0000_SEQUENCE.Place(Sequence) | SB18_REG_0000_ENTRY.Mask |
         SB18_REG_0000_REGISTER.Place(Register / sizeof(uint32_t));
}

}  // namespace

uint32_t SidebandRead32(uint8_t Opcode, uint8_t Port, uint32_t Register, uint8_t ByteEnables) {
  PciWrite32(HOST_BASE + HOST_SIDEBAND_EXTENDED_ADDRESS, ExtendedAddress(Register));
  PciWrite32(HOST_BASE + HOST_SIDEBAND_CONTROL, ControlWord(Opcode, Port, Register, ByteEnables));
  // The data register holds the answer only after the control write has run the read.
  return PciRead32(HOST_BASE + HOST_SIDEBAND_DATA);
}

uint32_t SidebandWrite32(uint8_t Opcode, uint8_t Port, uint32_t Register, uint8_t ByteEnables, uint32_t Value) {
  PciWrite32(HOST_BASE + HOST_SIDEBAND_EXTENDED_ADDRESS, ExtendedAddress(Register));
  PciWrite32(HOST_BASE + HOST_SIDEBAND_DATA, Value);
  PciWrite32(HOST_BASE + HOST_SIDEBAND_CONTROL, ControlWord(Opcode, Port, Register, ByteEnables));
  // This is the caller's value handed back, not a read-back of the register.
  return Value;
}

uint32_t SidebandWriteDataFirst32(uint8_t Opcode, uint8_t Port, uint32_t Register, uint8_t ByteEnables,
                                  uint32_t Value) {
  PciWrite32(HOST_BASE + HOST_SIDEBAND_DATA, Value);
  PciWrite32(HOST_BASE + HOST_SIDEBAND_EXTENDED_ADDRESS, ExtendedAddress(Register));
  PciWrite32(HOST_BASE + HOST_SIDEBAND_CONTROL, ControlWord(Opcode, Port, Register, ByteEnables));
  return Value;
}

// AndData names the bits to keep, and OrData wins where both have a bit: 0x12345678 with AndData
// 0xFFFF00FF and OrData 0x0000AB00 writes 0x1234AB78.
uint32_t SidebandAndThenOr32(uint8_t ReadOpcode, uint8_t WriteOpcode, uint8_t Port, uint32_t Register,
                             uint8_t ByteEnables, uint32_t AndData, uint32_t OrData) {
  uint32_t Value = SidebandRead32(ReadOpcode, Port, Register, ByteEnables);
  return SidebandWrite32(WriteOpcode, Port, Register, ByteEnables, (Value & AndData) | OrData);
}

void WriteSidebandPort17(uint32_t Register, uint32_t Value) {
  SidebandWrite32(HOST_SIDEBAND_CONTROL_OPCODE_WRITE, SB17_PORT, Register, HOST_SIDEBAND_CONTROL_ALL_BYTES, Value);
}

void WriteSidebandPort18(uint32_t Register, uint32_t Value) {
  if (Port18RecordMode == 1) {
    // The record word names the real target, since the value itself is then redirected to
    // SB18_REG_0004. Both writes bypass this function, so they are not recorded again.
    WritePort18ThroughIo(SB18_REG_0000, RecordWord(Port18RecordSequence, Register));
    // Counting after use makes the first entry 0. The 18 settings of ProgramPort18Sequence take 0
    // to 17, so its close write carries 18 and is itself entry 18.
    Port18RecordSequence++;
    Register = SB18_REG_0004;
  }
  WritePort18ThroughIo(Register, Value);
}
