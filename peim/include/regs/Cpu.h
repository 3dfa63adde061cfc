// The processor's control registers, flags register and CPUID leaves the module uses.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

// Control registers, by number; each is 32 bits wide here.
constexpr uint32_t CR0 = 0;
constexpr REGISTER_FIELD<uint32_t> CR0_NW{29, 1};  // not write-through
constexpr REGISTER_FIELD<uint32_t> CR0_CD{30, 1};  // cache disable

constexpr uint32_t CR3 = 3;  // page-directory base; rewriting it flushes the TLBs

constexpr uint32_t CR4 = 4;
constexpr REGISTER_FIELD<uint32_t> CR4_PGE{7, 1};  // global pages

// The flags register.
constexpr REGISTER_FIELD<uint32_t> EFLAGS_IF{9, 1};  // interrupts enabled

// CPUID leaf 1: feature flags; EDX bit 12 reports the MTRRs.
constexpr uint32_t CPUID_FEATURES = 0x1;
constexpr REGISTER_FIELD<uint32_t> CPUID_FEATURES_EDX_MTRR{12, 1};

// CPUID leaf 0x80000000: EAX gives the largest extended leaf.
constexpr uint32_t CPUID_EXTENDED_MAXIMUM = 0x80000000;

// CPUID leaf 0x80000008: EAX bits 7..0 give the physical address width.
constexpr uint32_t CPUID_ADDRESS_SIZES = 0x80000008;
constexpr REGISTER_FIELD<uint32_t> CPUID_ADDRESS_SIZES_EAX_PHYSICAL_BITS{0, 8};
