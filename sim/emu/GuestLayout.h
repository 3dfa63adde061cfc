// Where the shipped image runs on the emulated processor: in the part of the RAM above
// the PEI memory, with guest-only memory below the RAM for what the bench hands it.
#pragma once

#include <cstdint>

namespace sim::emu_layout {

constexpr uint32_t kPageSize = 0x1000;
constexpr uint32_t kImageBase = 0x17C00000;
constexpr uint32_t kStackBase = 0x17D00000;
constexpr uint32_t kStackSize = 0x10000;  // 64 KiB, the processor's cache-as-RAM
// Stack words above the first frame: a trap reads eight argument words whatever the
// callee's arity.
constexpr uint32_t kArgumentSlack = 64;
// The stack pointer of a call into the module that no other call is under way for.
constexpr uint32_t kOutermostStackPointer = kStackBase + kStackSize - kArgumentSlack;
// Guest-only memory below the RAM: one HLT per trap, and the copies of other
// modules' PPI interfaces that the module reads.
constexpr uint32_t kShadowBase = 0x0FFE0000;
constexpr uint32_t kTrapBase = 0x0FFF0000;
constexpr uint32_t kTrapSize = 0x10000;
// The first trap: the return address of every call into the module, back to the bench.
constexpr uint32_t kReturnTrap = kTrapBase;

inline bool isTrap(uint32_t address) { return address - kTrapBase < kTrapSize; }

}  // namespace sim::emu_layout
