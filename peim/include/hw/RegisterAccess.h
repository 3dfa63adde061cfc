// Read-modify-write helpers over the primitives, one vocabulary for memory-mapped
// registers, I/O ports and PCI configuration space. Each returns the value written.
#pragma once

#include "hw/Primitives.h"
#include "regs/Cpu.h"

inline uint8_t MmioOr8(uint32_t Address, uint8_t OrData) { return MmioWrite8(Address, MmioRead8(Address) | OrData); }
inline uint16_t MmioOr16(uint32_t Address, uint16_t OrData) {
  return MmioWrite16(Address, MmioRead16(Address) | OrData);
}
inline uint32_t MmioOr32(uint32_t Address, uint32_t OrData) {
  return MmioWrite32(Address, MmioRead32(Address) | OrData);
}
inline uint8_t MmioAnd8(uint32_t Address, uint8_t AndData) { return MmioWrite8(Address, MmioRead8(Address) & AndData); }
inline uint16_t MmioAnd16(uint32_t Address, uint16_t AndData) {
  return MmioWrite16(Address, MmioRead16(Address) & AndData);
}
inline uint32_t MmioAnd32(uint32_t Address, uint32_t AndData) {
  return MmioWrite32(Address, MmioRead32(Address) & AndData);
}
inline uint8_t MmioAndThenOr8(uint32_t Address, uint8_t AndData, uint8_t OrData) {
  return MmioWrite8(Address, static_cast<uint8_t>((MmioRead8(Address) & AndData) | OrData));
}
inline uint16_t MmioAndThenOr16(uint32_t Address, uint16_t AndData, uint16_t OrData) {
  return MmioWrite16(Address, static_cast<uint16_t>((MmioRead16(Address) & AndData) | OrData));
}
inline uint32_t MmioAndThenOr32(uint32_t Address, uint32_t AndData, uint32_t OrData) {
  return MmioWrite32(Address, (MmioRead32(Address) & AndData) | OrData);
}

inline uint8_t IoOr8(uint16_t Port, uint8_t OrData) { return IoWrite8(Port, IoRead8(Port) | OrData); }
inline uint16_t IoOr16(uint16_t Port, uint16_t OrData) { return IoWrite16(Port, IoRead16(Port) | OrData); }
inline uint32_t IoOr32(uint16_t Port, uint32_t OrData) { return IoWrite32(Port, IoRead32(Port) | OrData); }
inline uint8_t IoAnd8(uint16_t Port, uint8_t AndData) { return IoWrite8(Port, IoRead8(Port) & AndData); }
inline uint16_t IoAnd16(uint16_t Port, uint16_t AndData) { return IoWrite16(Port, IoRead16(Port) & AndData); }
inline uint32_t IoAnd32(uint16_t Port, uint32_t AndData) { return IoWrite32(Port, IoRead32(Port) & AndData); }
// The operands are promoted to int for the arithmetic; the cast back loses nothing, since both
// masks and the value read fit in the port's width.
inline uint8_t IoAndThenOr8(uint16_t Port, uint8_t AndData, uint8_t OrData) {
  return IoWrite8(Port, static_cast<uint8_t>((IoRead8(Port) & AndData) | OrData));
}
inline uint16_t IoAndThenOr16(uint16_t Port, uint16_t AndData, uint16_t OrData) {
  return IoWrite16(Port, static_cast<uint16_t>((IoRead16(Port) & AndData) | OrData));
}
inline uint32_t IoAndThenOr32(uint16_t Port, uint32_t AndData, uint32_t OrData) {
  return IoWrite32(Port, (IoRead32(Port) & AndData) | OrData);
}

//
// PCI configuration space through the memory-mapped window. A register is named by
// (bus << 20) | (device << 15) | (function << 12) | offset; added to the window base
// it is the register's memory address.
//
constexpr uint32_t kPciExpressBase = 0xE0000000;

// The fields are ORed in without masking, so a value out of range spills into its neighbour:
// Device must stay below 32, Function below 8 and Register below 0x1000. Device 31, function 0,
// register 8 on bus 0 gives 0xF8000 | 8 = 0xF8008.
constexpr uint32_t PciAddress(uint32_t Bus, uint32_t Device, uint32_t Function, uint32_t Register) {
  return (Bus << 20) | (Device << 15) | (Function << 12) | Register;
}

// Address is the offset from PciAddress without the window base, which is added here; 0xF8008 is
// read at 0xE00F8008. A full memory address passed in would have the base added twice.
inline uint8_t PciRead8(uint32_t Address) { return MmioRead8(kPciExpressBase + Address); }
inline uint16_t PciRead16(uint32_t Address) { return MmioRead16(kPciExpressBase + Address); }
inline uint32_t PciRead32(uint32_t Address) { return MmioRead32(kPciExpressBase + Address); }
inline uint8_t PciWrite8(uint32_t Address, uint8_t Value) { return MmioWrite8(kPciExpressBase + Address, Value); }
inline uint16_t PciWrite16(uint32_t Address, uint16_t Value) { return MmioWrite16(kPciExpressBase + Address, Value); }
inline uint32_t PciWrite32(uint32_t Address, uint32_t Value) { return MmioWrite32(kPciExpressBase + Address, Value); }
inline uint8_t PciOr8(uint32_t Address, uint8_t OrData) { return MmioOr8(kPciExpressBase + Address, OrData); }
inline uint16_t PciOr16(uint32_t Address, uint16_t OrData) { return MmioOr16(kPciExpressBase + Address, OrData); }
inline uint32_t PciOr32(uint32_t Address, uint32_t OrData) { return MmioOr32(kPciExpressBase + Address, OrData); }
inline uint8_t PciAnd8(uint32_t Address, uint8_t AndData) { return MmioAnd8(kPciExpressBase + Address, AndData); }
inline uint16_t PciAnd16(uint32_t Address, uint16_t AndData) { return MmioAnd16(kPciExpressBase + Address, AndData); }
inline uint32_t PciAnd32(uint32_t Address, uint32_t AndData) { return MmioAnd32(kPciExpressBase + Address, AndData); }

//
// Interrupt flag.
//
inline bool GetInterruptState() { return (ReadEflags() & EFLAGS_IF.Mask) != 0; }

// Disables interrupts and returns whether they were enabled before.
inline bool SaveAndDisableInterrupts() {
  // The flag has to be sampled before the disable; read afterwards it would be 0, and
  // RestoreInterrupts would leave interrupts off for good.
  bool WereEnabled = GetInterruptState();
  DisableInterrupts();
  return WereEnabled;
}

inline void RestoreInterrupts(bool WereEnabled) {
  // A false argument changes nothing, which lets save and restore pairs nest: the inner pair saves
  // false and leaves interrupts off, and the outer one turns them back on.
  if (WereEnabled) {
    EnableInterrupts();
  }
}
