// How the headers of regs/ declare a field of a register: once, by its lowest bit and its
// length as the hardware documents them ("bits 12..10" is {10, 3}), with the type of the
// register's value. A one-bit flag is a field of length 1. A field must lie inside its
// register, which the compiler checks.
//
//   constexpr REGISTER_FIELD<uint16_t> ACPI_PM1_CNT_SLP_TYP{10, 3};
//   constexpr uint16_t ACPI_PM1_CNT_SLP_TYP_S5 = ACPI_PM1_CNT_SLP_TYP.Place(7);
//
// Mask is the field's bits in place and Shift its lowest bit; Place puts a number in the
// field, Get takes it out of a register value. A field's named values are given in place,
// made with Place, unless the code places them itself (an opcode a function takes, a flag
// combined with a number before both are placed): those are given as the number.
#pragma once

#include <stdint.h>

// Never defined: a field declared outside its register (past its top bit, or of no
// length) reaches this call while the compiler evaluates the declaration, which then
// does not compile.
void RegisterFieldOutsideItsRegister();

template <typename T>
struct REGISTER_FIELD {
  // The type T's arithmetic is done in: unsigned, or 64 bits for a 64-bit register.
  using Arithmetic = decltype(T{} | unsigned{});

  uint32_t Shift;
  T Mask;

  consteval REGISTER_FIELD(uint32_t LowestBit, uint32_t Length)
      : Shift(LowestBit), Mask(static_cast<T>((~Arithmetic{} >> (8 * sizeof(Arithmetic) - Length)) << LowestBit)) {
    if (Length == 0 || LowestBit + Length > 8 * sizeof(T)) {
      RegisterFieldOutsideItsRegister();
    }
  }

  // Value placed in the field; bits beyond its length are dropped.
  constexpr T Place(uint32_t Value) const {
    return static_cast<T>((static_cast<Arithmetic>(Value) & (Mask >> Shift)) << Shift);
  }

  // The field's number in a register value.
  constexpr T Get(T Register) const { return static_cast<T>((Register >> Shift) & (Mask >> Shift)); }
};
