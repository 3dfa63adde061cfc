// MTRR programming: availability, the fixed and variable ranges, and the cache
// shutdown and restart around the writes.

#include "postmem/Mtrr.h"

#include "hw/RegisterAccess.h"
#include "regs/Cpu.h"
#include "regs/Msr.h"

const FIXED_MTRR FIXED_MTRR_TABLE[kFixedMtrrCount] = {
    {IA32_MTRR_FIX64K_00000, 0x00000, 0x10000}, {IA32_MTRR_FIX16K_80000, 0x80000, 0x4000},
    {IA32_MTRR_FIX16K_A0000, 0xA0000, 0x4000},  {IA32_MTRR_FIX4K_C0000, 0xC0000, 0x1000},
    {IA32_MTRR_FIX4K_C8000, 0xC8000, 0x1000},   {IA32_MTRR_FIX4K_D0000, 0xD0000, 0x1000},
    {IA32_MTRR_FIX4K_D8000, 0xD8000, 0x1000},   {IA32_MTRR_FIX4K_E0000, 0xE0000, 0x1000},
    {IA32_MTRR_FIX4K_E8000, 0xE8000, 0x1000},   {IA32_MTRR_FIX4K_F0000, 0xF0000, 0x1000},
    {IA32_MTRR_FIX4K_F8000, 0xF8000, 0x1000},
};

bool MtrrsAvailable() {
  CPUID_REGISTERS Registers;
  Cpuid(CPUID_FEATURES, &Registers);
  if ((Registers.Edx & CPUID_FEATURES_EDX_MTRR.Mask) == 0) {
    return false;
  }
  uint64_t Capabilities = ReadMsr(IA32_MTRRCAP);
  return (Capabilities & IA32_MTRRCAP_VCNT.Mask) != 0 && (Capabilities & IA32_MTRRCAP_FIX.Mask) != 0;
}

uint32_t VariableMtrrCount() {
  if (!MtrrsAvailable()) {
    return 0;
  }
  return static_cast<uint32_t>(IA32_MTRRCAP_VCNT.Get(ReadMsr(IA32_MTRRCAP)));
}

void ClearMtrrEnables() {
  WriteMsr(IA32_MTRR_DEF_TYPE, ReadMsr(IA32_MTRR_DEF_TYPE) & ~(IA32_MTRR_DEF_TYPE_FE.Mask | IA32_MTRR_DEF_TYPE_E.Mask));
}

// With interrupts masked and caches off and flushed, global pages off and the TLBs
// flushed, the MTRRs can change; they stay disabled until the caller writes the new
// default type.
void BeginMtrrUpdate(MTRR_UPDATE_CONTEXT* Context) {
  Context->InterruptsEnabled = SaveAndDisableInterrupts() ? 1 : 0;
  WriteCr0((ReadCr0() | CR0_CD.Mask) & ~CR0_NW.Mask);
  WriteBackInvalidateCaches();
  Context->Cr4 = ReadCr4();
  WriteCr4(Context->Cr4 & ~CR4_PGE.Mask);
  WriteCr3(ReadCr3());
  ClearMtrrEnables();
}

void EndMtrrUpdate(MTRR_UPDATE_CONTEXT* Context) {
  WriteCr3(ReadCr3());
  WriteBackInvalidateCaches();
  WriteCr0(ReadCr0() & ~(CR0_CD.Mask | CR0_NW.Mask));
  WriteCr4(Context->Cr4);
  RestoreInterrupts(Context->InterruptsEnabled != 0);
}

void WriteFixedMtrrs(const uint64_t* Fixed) {
  for (uint32_t Row = 0; Row < kFixedMtrrCount; Row++) {
    WriteMsr(FIXED_MTRR_TABLE[Row].Msr, Fixed[Row]);
  }
}

// Only the pairs the processor has are written; planned pairs that are all zero
// disable theirs.
void WriteVariableMtrrs(const MTRR_VARIABLE_SETTING* Variables) {
  uint32_t Count = VariableMtrrCount();
  for (uint32_t Index = 0; Index < Count; Index++) {
    const MTRR_VARIABLE_SETTING Unused = {0, 0};
    const MTRR_VARIABLE_SETTING& Setting = Index < kPlannedVariableMtrrs ? Variables[Index] : Unused;
    WriteMsr(IA32_MTRR_PHYSBASE(Index), Setting.Base);
    WriteMsr(IA32_MTRR_PHYSMASK(Index), Setting.Mask);
  }
}
