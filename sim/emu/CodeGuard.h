// What the emulated processor may run, checked at the start of every basic block it
// executes (one block hook over every address, kept cheap: a table lookup, a register
// read and two compares):
//  - only the image's code, each block from the first byte of an instruction the scan
//    decoded: the code is not writable, so such a block holds only decoded
//    instructions, and a jump into another instruction's bytes (where the scan saw an
//    immediate or a displacement) never runs what it would hide; and the traps;
//  - the stack pointer inside the stack region, its lowest value kept for the
//    measurement of each call's stack use (so that a frame larger than a page, which
//    the paint may miss, counts);
//  - a budget of blocks: a module that calls nothing of the bench advances no virtual
//    time, so it runs under no other bound. Each time virtual time advances, the
//    budget is whole again; a module that runs all of it without (`jmp $`) has hung,
//    and the boot ends as a hang, as it does at the virtual-time bound.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

#include "emu/PrivilegedScan.h"

namespace sim {

class Clock;
class Context;
class GuestProcessor;

class CodeGuard {
 public:
  // The most blocks a boot of the library runs between two advances of virtual time is
  // 4.58 million, on every board: the SHA-256 of the 0x22F000-byte flash image, which
  // calls nothing of the bench. A hash of the whole 3 MiB flash window would take about
  // 6.3 million. The budget leaves 15 times that, and ends a `jmp $` in seconds.
  static constexpr uint64_t kBlocksWithoutTime = 100'000'000;

  CodeGuard(GuestProcessor& processor, Context& context, InstructionStarts starts);
  CodeGuard(const CodeGuard&) = delete;
  CodeGuard& operator=(const CodeGuard&) = delete;

  // The lowest stack pointer any block or trap started with since the last reset.
  uint32_t lowestStackPointer() const { return lowestStackPointer_; }
  void resetLowestStackPointer(uint32_t stackPointer) { lowestStackPointer_ = stackPointer; }

 private:
  static void onBlock(uc_engine*, uint64_t address, uint32_t size, void* self);
  void refuseBlock(uint32_t address);
  void outOfBudget();

  GuestProcessor& processor_;
  Context& context_;    // the machine's, whose boot a hang ends
  const Clock& clock_;  // the machine's
  InstructionStarts starts_;
  uint64_t blocksLeft_ = kBlocksWithoutTime;
  uint64_t lastTimeNs_ = 0;
  uint32_t lowestStackPointer_ = UINT32_MAX;
};

}  // namespace sim
