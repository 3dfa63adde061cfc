// The hardware-access primitives on the processor itself: volatile accesses for
// memory-mapped registers, and one instruction each for ports, control registers,
// MSRs and the rest. Every asm with an effect beyond its result (a port or MSR access,
// a control-register, cache or interrupt-flag change) clobbers "memory", so that the
// compiler neither caches nor reorders memory accesses across it.

#include "hw/Primitives.h"

namespace {

template <typename T>
volatile T* Register(uint32_t Address) {
  return static_cast<volatile T*>(PhysicalAddressToPointer(Address));
}

}  // namespace

// Code runs flat and identity-mapped, so a physical address is the pointer.
void* PhysicalAddressToPointer(uint32_t Address) { return reinterpret_cast<void*>(Address); }

uint8_t MmioRead8(uint32_t Address) { return *Register<uint8_t>(Address); }
uint16_t MmioRead16(uint32_t Address) { return *Register<uint16_t>(Address); }
uint32_t MmioRead32(uint32_t Address) { return *Register<uint32_t>(Address); }
uint8_t MmioWrite8(uint32_t Address, uint8_t Value) {
  *Register<uint8_t>(Address) = Value;
  return Value;
}
uint16_t MmioWrite16(uint32_t Address, uint16_t Value) {
  *Register<uint16_t>(Address) = Value;
  return Value;
}
uint32_t MmioWrite32(uint32_t Address, uint32_t Value) {
  *Register<uint32_t>(Address) = Value;
  return Value;
}

// "Nd": ports below 0x100 are encoded in the instruction, others go through DX.
uint8_t IoRead8(uint16_t Port) {
  uint8_t Value;
  asm volatile("inb %w1, %0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}
uint16_t IoRead16(uint16_t Port) {
  uint16_t Value;
  asm volatile("inw %w1, %0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}
uint32_t IoRead32(uint16_t Port) {
  uint32_t Value;
  asm volatile("inl %w1, %0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}
uint8_t IoWrite8(uint16_t Port, uint8_t Value) {
  asm volatile("outb %0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
  return Value;
}
uint16_t IoWrite16(uint16_t Port, uint16_t Value) {
  asm volatile("outw %0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
  return Value;
}
uint32_t IoWrite32(uint16_t Port, uint32_t Value) {
  asm volatile("outl %0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
  return Value;
}

uint32_t ReadCr0() {
  uint32_t Value;
  asm volatile("mov %%cr0, %0" : "=r"(Value));
  return Value;
}
uint32_t WriteCr0(uint32_t Value) {
  asm volatile("mov %0, %%cr0" : : "r"(Value) : "memory");
  return Value;
}
uint32_t ReadCr3() {
  uint32_t Value;
  asm volatile("mov %%cr3, %0" : "=r"(Value));
  return Value;
}
uint32_t WriteCr3(uint32_t Value) {
  asm volatile("mov %0, %%cr3" : : "r"(Value) : "memory");
  return Value;
}
uint32_t ReadCr4() {
  uint32_t Value;
  asm volatile("mov %%cr4, %0" : "=r"(Value));
  return Value;
}
uint32_t WriteCr4(uint32_t Value) {
  asm volatile("mov %0, %%cr4" : : "r"(Value) : "memory");
  return Value;
}

// RDMSR, WRMSR and RDTSC carry the 64-bit value in EDX:EAX ("A").
uint64_t ReadMsr(uint32_t Index) {
  uint64_t Value;
  asm volatile("rdmsr" : "=A"(Value) : "c"(Index) : "memory");
  return Value;
}
uint64_t WriteMsr(uint32_t Index, uint64_t Value) {
  asm volatile("wrmsr" : : "c"(Index), "A"(Value) : "memory");
  return Value;
}

// ECX selects the sub-leaf of the leaves that have them; 0 is the first.
void Cpuid(uint32_t Leaf, CPUID_REGISTERS* Registers) {
  asm volatile("cpuid"
               : "=a"(Registers->Eax), "=b"(Registers->Ebx), "=c"(Registers->Ecx), "=d"(Registers->Edx)
               : "a"(Leaf), "c"(0u));
}

uint64_t ReadTsc() {
  uint64_t Value;
  asm volatile("rdtsc" : "=A"(Value));
  return Value;
}

void CpuPause() { asm volatile("pause" : : : "memory"); }
void CpuHaltPause() { asm volatile("pause" : : : "memory"); }

uint32_t ReadEflags() {
  uint32_t Value;
  asm volatile("pushfl\n\tpopl %0" : "=r"(Value));
  return Value;
}
void DisableInterrupts() { asm volatile("cli" : : : "memory"); }
void EnableInterrupts() { asm volatile("sti" : : : "memory"); }

void WriteBackInvalidateCaches() { asm volatile("wbinvd" : : : "memory"); }
void InvalidateCaches() { asm volatile("invd" : : : "memory"); }

void ReadIdtr(IA32_DESCRIPTOR* Descriptor) { asm volatile("sidtl %0" : "=m"(*Descriptor)); }
void ReadGdtr(IA32_DESCRIPTOR* Descriptor) { asm volatile("sgdtl %0" : "=m"(*Descriptor)); }
void WriteGdtr(const IA32_DESCRIPTOR* Descriptor) { asm volatile("lgdtl %0" : : "m"(*Descriptor) : "memory"); }
