// The hardware-access primitives: the only way module code reaches registers, ports,
// control registers, MSRs and memory at fixed physical addresses. Each platform
// supplies them: inline assembly and volatile accesses on the target, the simulated
// machine on the bench. Writes return the value written.
#pragma once

#include <stdint.h>

uint8_t MmioRead8(uint32_t Address);
uint16_t MmioRead16(uint32_t Address);
uint32_t MmioRead32(uint32_t Address);
uint8_t MmioWrite8(uint32_t Address, uint8_t Value);
uint16_t MmioWrite16(uint32_t Address, uint16_t Value);
uint32_t MmioWrite32(uint32_t Address, uint32_t Value);

uint8_t IoRead8(uint16_t Port);
uint16_t IoRead16(uint16_t Port);
uint32_t IoRead32(uint16_t Port);
uint8_t IoWrite8(uint16_t Port, uint8_t Value);
uint16_t IoWrite16(uint16_t Port, uint16_t Value);
uint32_t IoWrite32(uint16_t Port, uint32_t Value);

uint32_t ReadCr0();
uint32_t WriteCr0(uint32_t Value);
uint32_t ReadCr3();
uint32_t WriteCr3(uint32_t Value);
uint32_t ReadCr4();
uint32_t WriteCr4(uint32_t Value);

uint64_t ReadMsr(uint32_t Index);
uint64_t WriteMsr(uint32_t Index, uint64_t Value);

struct CPUID_REGISTERS {
  uint32_t Eax;
  uint32_t Ebx;
  uint32_t Ecx;
  uint32_t Edx;
};
void Cpuid(uint32_t Leaf, CPUID_REGISTERS* Registers);

uint64_t ReadTsc();
void CpuPause();
// The pause of a loop that is meant never to end (HaltForever): a plain PAUSE on the
// processor; the bench stops the boot there with the outcome "halt".
void CpuHaltPause();

uint32_t ReadEflags();
void DisableInterrupts();
void EnableInterrupts();

void WriteBackInvalidateCaches();  // WBINVD
void InvalidateCaches();           // INVD: the caches' content is dropped, not written back

#pragma pack(push, 1)
struct IA32_DESCRIPTOR {
  uint16_t Limit;
  uint32_t Base;
};
#pragma pack(pop)
static_assert(sizeof(IA32_DESCRIPTOR) == 6);

void ReadIdtr(IA32_DESCRIPTOR* Descriptor);
void ReadGdtr(IA32_DESCRIPTOR* Descriptor);
void WriteGdtr(const IA32_DESCRIPTOR* Descriptor);

// Memory at a fixed physical address (flash, a table whose address a register holds).
void* PhysicalAddressToPointer(uint32_t Address);
