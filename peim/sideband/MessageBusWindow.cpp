// The message-bus window: its access orders through the memory-mapped configuration
// space, the port-0x17 write, and the port-0x18 write through ports 0xCF8/0xCFC with
// its record mode.

#include "ModuleGlobal.h"
#include "Sideband.h"
#include "hw/RegisterAccess.h"

MODULE_GLOBAL uint8_t Port18RecordMode = 0;
MODULE_GLOBAL uint16_t Port18RecordSequence = 0;

namespace {

// The window's registers in the configuration space of the host bridge.
constexpr uint32_t kSidebandControl = PciAddress(0, 0, 0, 0xD0);
constexpr uint32_t kSidebandData = PciAddress(0, 0, 0, 0xD4);
constexpr uint32_t kSidebandExtendedAddress = PciAddress(0, 0, 0, 0xD8);

constexpr uint32_t kRegisterLowByte = 0x000000FF;
constexpr uint32_t kByteEnablesMask = 0xF;

constexpr uint32_t ControlWord(uint8_t Opcode, uint8_t Port, uint32_t Register, uint8_t ByteEnables) {
  return (static_cast<uint32_t>(Opcode) << 24) | (static_cast<uint32_t>(Port) << 16) |
         ((Register & kRegisterLowByte) << 8) | ((ByteEnables & kByteEnablesMask) << 4);
}

constexpr uint32_t ExtendedAddress(uint32_t Register) { return Register & ~kRegisterLowByte; }

// The I/O path selects a window register with CONFIG_ADDRESS: enable (bit 31), bus 0,
// device 0, function 0, the register's offset; bits 30..29 are set as well.
constexpr uint16_t kPciConfigAddressPort = 0xCF8;
constexpr uint16_t kPciConfigDataPort = 0xCFC;
constexpr uint32_t kWindowConfigAddress = 0xE0000000;

void WriteWindowThroughIo(uint32_t WindowRegister, uint32_t Value) {
  IoWrite32(kPciConfigAddressPort, kWindowConfigAddress | WindowRegister);
  IoWrite32(kPciConfigDataPort, Value);
}

void WritePort18ThroughIo(uint32_t Register, uint32_t Value) {
  WriteWindowThroughIo(kSidebandExtendedAddress, ExtendedAddress(Register));
  WriteWindowThroughIo(kSidebandData, Value);
  WriteWindowThroughIo(kSidebandControl, ControlWord(kSidebandWrite, kSidebandPort18, Register, kSidebandAllBytes));
}

// A recorded entry is the record word to register 0x0000, then the value to 0x0004.
// Record word: [sequence 31..16][1 15][0 14][register bits 15..2 in 13..0].
constexpr uint32_t kPort18RecordWordRegister = 0x0000;
constexpr uint32_t kPort18RecordValueRegister = 0x0004;
constexpr uint32_t kRecordEntryFlag = 1u << 15;
constexpr uint32_t kRecordRegisterMask = 0x3FFF;

constexpr uint32_t RecordWord(uint16_t Sequence, uint32_t Register) {
  return (static_cast<uint32_t>(Sequence) << 16) | kRecordEntryFlag | ((Register >> 2) & kRecordRegisterMask);
}

}  // namespace

uint32_t SidebandRead32(uint8_t Opcode, uint8_t Port, uint32_t Register, uint8_t ByteEnables) {
  PciWrite32(kSidebandExtendedAddress, ExtendedAddress(Register));
  PciWrite32(kSidebandControl, ControlWord(Opcode, Port, Register, ByteEnables));
  return PciRead32(kSidebandData);
}

uint32_t SidebandWrite32(uint8_t Opcode, uint8_t Port, uint32_t Register, uint8_t ByteEnables, uint32_t Value) {
  PciWrite32(kSidebandExtendedAddress, ExtendedAddress(Register));
  PciWrite32(kSidebandData, Value);
  PciWrite32(kSidebandControl, ControlWord(Opcode, Port, Register, ByteEnables));
  return Value;
}

uint32_t SidebandWriteDataFirst32(uint8_t Opcode, uint8_t Port, uint32_t Register, uint8_t ByteEnables,
                                  uint32_t Value) {
  PciWrite32(kSidebandData, Value);
  PciWrite32(kSidebandExtendedAddress, ExtendedAddress(Register));
  PciWrite32(kSidebandControl, ControlWord(Opcode, Port, Register, ByteEnables));
  return Value;
}

uint32_t SidebandAndThenOr32(uint8_t ReadOpcode, uint8_t WriteOpcode, uint8_t Port, uint32_t Register,
                             uint8_t ByteEnables, uint32_t AndData, uint32_t OrData) {
  uint32_t Value = SidebandRead32(ReadOpcode, Port, Register, ByteEnables);
  return SidebandWrite32(WriteOpcode, Port, Register, ByteEnables, (Value & AndData) | OrData);
}

void WriteSidebandPort17(uint32_t Register, uint32_t Value) {
  SidebandWrite32(kSidebandWrite, kSidebandPort17, Register, kSidebandAllBytes, Value);
}

void WriteSidebandPort18(uint32_t Register, uint32_t Value) {
  if (Port18RecordMode == 1) {
    WritePort18ThroughIo(kPort18RecordWordRegister, RecordWord(Port18RecordSequence, Register));
    Port18RecordSequence++;
    Register = kPort18RecordValueRegister;
  }
  WritePort18ThroughIo(Register, Value);
}
