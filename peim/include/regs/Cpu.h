// The processor's control registers, flags register and CPUID leaves the module uses.
#pragma once

#include <stdint.h>

// Control registers, by number; each is 32 bits wide here.
constexpr uint32_t CR0 = 0;
constexpr uint32_t CR0_NW = 1u << 29;  // not write-through
constexpr uint32_t CR0_CD = 1u << 30;  // cache disable

constexpr uint32_t CR3 = 3;  // page-directory base; rewriting it flushes the TLBs

constexpr uint32_t CR4 = 4;
constexpr uint32_t CR4_PGE = 1u << 7;  // global pages

// The flags register.
constexpr uint32_t EFLAGS_IF = 1u << 9;  // interrupts enabled

// CPUID leaf 1: feature flags; EDX bit 12 reports the MTRRs.
constexpr uint32_t CPUID_FEATURES = 0x1;
constexpr uint32_t CPUID_FEATURES_EDX_MTRR = 1u << 12;

// CPUID leaf 0x80000000: EAX gives the largest extended leaf.
constexpr uint32_t CPUID_EXTENDED_MAXIMUM = 0x80000000;

// CPUID leaf 0x80000008: EAX bits 7..0 give the physical address width.
constexpr uint32_t CPUID_ADDRESS_SIZES = 0x80000008;
constexpr uint32_t CPUID_ADDRESS_SIZES_EAX_PHYSICAL_BITS = 0xFF;
