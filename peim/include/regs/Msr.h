// The model-specific registers the module reads and writes: the MTRRs and the
// cache-as-RAM control. Each is 64 bits wide.
#pragma once

#include <stdint.h>

#include "regs/Field.h"

// Read-only. MTRR capabilities: the variable-range count in bits 7..0, bit 8 when the
// fixed ranges exist.
constexpr uint32_t IA32_MTRRCAP = 0xFE;
constexpr REGISTER_FIELD<uint64_t> IA32_MTRRCAP_VCNT{0, 8};
constexpr REGISTER_FIELD<uint64_t> IA32_MTRRCAP_FIX{8, 1};

// Variable-range pair n: PHYSBASE holds the base and the memory type in bits 7..0,
// PHYSMASK the size mask and the valid bit 11.
constexpr uint32_t IA32_MTRR_PHYSBASE(uint32_t Index) { return 0x200 + 2 * Index; }
constexpr uint32_t IA32_MTRR_PHYSMASK(uint32_t Index) { return 0x201 + 2 * Index; }
constexpr REGISTER_FIELD<uint64_t> IA32_MTRR_PHYSMASK_VALID{11, 1};
constexpr REGISTER_FIELD<uint64_t> IA32_MTRR_PHYSMASK_MASK{12, 24};  // 36 address bits, 4 KiB granules

// Fixed ranges: eight memory-type bytes each, lowest sub-range first.
constexpr uint32_t IA32_MTRR_FIX64K_00000 = 0x250;  // 0x00000..0x7FFFF, 64 KiB each
constexpr uint32_t IA32_MTRR_FIX16K_80000 = 0x258;  // 0x80000..0x9FFFF, 16 KiB each
constexpr uint32_t IA32_MTRR_FIX16K_A0000 = 0x259;  // 0xA0000..0xBFFFF, 16 KiB each
constexpr uint32_t IA32_MTRR_FIX4K_C0000 = 0x268;   // 4 KiB each from here on
constexpr uint32_t IA32_MTRR_FIX4K_C8000 = 0x269;
constexpr uint32_t IA32_MTRR_FIX4K_D0000 = 0x26A;
constexpr uint32_t IA32_MTRR_FIX4K_D8000 = 0x26B;
constexpr uint32_t IA32_MTRR_FIX4K_E0000 = 0x26C;
constexpr uint32_t IA32_MTRR_FIX4K_E8000 = 0x26D;
constexpr uint32_t IA32_MTRR_FIX4K_F0000 = 0x26E;
constexpr uint32_t IA32_MTRR_FIX4K_F8000 = 0x26F;

// Cache-as-RAM control: clearing bit 1, then bit 0, ends cache-as-RAM.
constexpr uint32_t CACHE_AS_RAM_CONTROL = 0x2E0;
constexpr REGISTER_FIELD<uint64_t> CACHE_AS_RAM_CONTROL_BIT0{0, 1};
constexpr REGISTER_FIELD<uint64_t> CACHE_AS_RAM_CONTROL_BIT1{1, 1};

// The default memory type in bits 7..0, FE enables the fixed ranges, E all MTRRs.
constexpr uint32_t IA32_MTRR_DEF_TYPE = 0x2FF;
constexpr REGISTER_FIELD<uint64_t> IA32_MTRR_DEF_TYPE_FE{10, 1};
constexpr REGISTER_FIELD<uint64_t> IA32_MTRR_DEF_TYPE_E{11, 1};
