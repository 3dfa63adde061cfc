// What the emulated run measures of the module: the deepest stack use of each function
// the bench calls (the stack region is painted before the call: the lowest word whose
// paint is gone, or the lowest stack pointer a block or a trap started with, if lower,
// shows how deep the call went), and, on demand, the instructions the processor
// executes, by the function of the image they lie in.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/Disassembler.h"

namespace sim {

class CodeGuard;
class GuestMemory;
class GuestProcessor;
class SymbolTable;

class Profile {
 public:
  Profile(GuestProcessor& processor, GuestMemory& memory, CodeGuard& guard, const SymbolTable& symbols);
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // Around each call into the module. A call made while another is under way (the
  // module called the bench, which calls the module again) interrupts the outer one:
  // the outer call's use so far is taken first, and once the inner call has returned
  // the outer call's region is painted afresh, so that its measurement does not count
  // what the inner call wrote.
  bool callUnderWay() const { return !frames_.empty(); }
  void interruptCall();
  // `stackPointer` points at the return address of the call.
  void callStarts(uint32_t function, uint32_t stackPointer);
  void callReturned();
  void resumeCall(uint32_t stackPointer);

  // The deepest stack use of each module function the bench called, in bytes from the
  // caller's stack pointer (the return address counts).
  const std::map<std::string, uint32_t>& stackDepths() const { return depths_; }

  // Counts the instructions the processor executes from here on (a block hook: it
  // slows the emulation, for measurements).
  void countInstructions();
  const std::map<std::string, uint64_t>& instructionsByFunction() const { return byFunction_; }

 private:
  struct Frame {
    uint32_t function;
    uint32_t top;     // the caller's stack pointer before the return address
    uint32_t lowest;  // the lowest stack byte the call has written so far
  };
  struct Block {
    uint32_t instructions;
    uint64_t* counter;  // of the function the block lies in
  };

  static void onBlock(uc_engine*, uint64_t address, uint32_t size, void* self);
  Block decodeBlock(uint32_t address, uint32_t size);

  GuestProcessor& processor_;
  GuestMemory& memory_;
  CodeGuard& guard_;            // the lowest stack pointer of the blocks and traps
  const SymbolTable& symbols_;  // the image's
  std::vector<Frame> frames_;
  std::map<std::string, uint32_t> depths_;
  std::optional<Disassembler> disassembler_;  // while counting
  std::unordered_map<uint32_t, Block> blocks_;
  std::map<std::string, uint64_t> byFunction_;  // std::map: its nodes stay put
};

}  // namespace sim
