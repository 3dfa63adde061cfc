// Memory type range registers: the plan for the whole address space, and its
// programming with caches off and interrupts masked.
#pragma once

#include <stdint.h>

#include "regs/Msr.h"

constexpr uint32_t kFixedMtrrCount = 11;
constexpr uint32_t kPlannedVariableMtrrs = 32;

constexpr uint8_t kMemoryTypeUncacheable = 0;
constexpr uint8_t kMemoryTypeWriteProtected = 5;
constexpr uint8_t kMemoryTypeWriteBack = 6;

struct MTRR_VARIABLE_SETTING {
  uint64_t Base;  // IA32_MTRR_PHYSBASE: base address, memory type in bits 7..0
  uint64_t Mask;  // IA32_MTRR_PHYSMASK: size mask, valid in bit 11
};

struct MTRR_CONFIG {
  uint64_t Fixed[kFixedMtrrCount];  // eight memory-type bytes each, lowest sub-range first
  MTRR_VARIABLE_SETTING Variables[kPlannedVariableMtrrs];
  uint64_t DefType;
};

struct MTRR_UPDATE_CONTEXT {
  uint32_t Cr4;
  uint8_t InterruptsEnabled;
};

struct FIXED_MTRR {
  uint32_t Msr;
  uint32_t Base;
  uint32_t SubRangeSize;
};

extern const FIXED_MTRR FIXED_MTRR_TABLE[kFixedMtrrCount];

bool MtrrsAvailable();
uint32_t VariableMtrrCount();
void BeginMtrrUpdate(MTRR_UPDATE_CONTEXT* Context);
void EndMtrrUpdate(MTRR_UPDATE_CONTEXT* Context);
void WriteFixedMtrrs(const uint64_t* Fixed);
void WriteVariableMtrrs(const MTRR_VARIABLE_SETTING* Variables);
void ClearMtrrEnables();
