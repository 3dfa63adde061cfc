// What the emulated run measures of the module: the deepest stack use of each function
// the bench calls (the stack region is painted before the call: the lowest word whose
// paint is gone, or the lowest stack pointer a block or a trap started with, if lower,
// shows how deep the call went), and, on demand, the code the processor executes: the
// instructions by the function of the image they lie in, and the byte ranges they fill;
// and, on demand too, the guest's calls with what each call stack cost (CallStacks.h).
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "emu/CallStacks.h"
#include "emu/Disassembler.h"

namespace sim {

class Clock;
class CodeGuard;
class GuestMemory;
class GuestProcessor;
class SymbolTable;
struct Symbol;

// A [start, end) range of addresses.
using AddressRange = std::pair<uint32_t, uint32_t>;
// The ranges sorted, those that overlap or touch merged into one.
std::vector<AddressRange> mergeRanges(std::vector<AddressRange> ranges);

class Profile {
 public:
  Profile(GuestProcessor& processor, GuestMemory& memory, CodeGuard& guard, const SymbolTable& symbols,
          const Clock& clock);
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
  // slows the emulation, for measurements and coverage).
  void countInstructions();
  // What has been counted: the instructions executed, by the function they lie in (by
  // name, or by the address of the symbol it starts at; "(outside the image)" for code
  // no symbol holds), and the executed code as [start, end) guest addresses, sorted,
  // with adjacent and overlapping ranges merged.
  std::map<std::string, uint64_t> instructionsByFunction() const;
  std::map<uint32_t, uint64_t> instructionsByFunctionAddress() const;
  std::vector<AddressRange> executedRanges() const;

  // Counts the instructions and follows the guest's calls from here on, before the boot.
  void followCalls();
  // What the calls cost by stack, and the calls; empty unless followed.
  std::vector<StackCost> callStacks(const CallStacks::NameOf& nameOf) const;
  std::vector<GuestCall> guestCalls(const CallStacks::NameOf& nameOf) const;
  // The guest's calls under way, the innermost first; empty unless followed.
  std::vector<ActiveCall> callsUnderWay() const;

 private:
  struct Frame {
    uint32_t function;
    uint32_t top;     // the caller's stack pointer before the return address
    uint32_t lowest;  // the lowest stack byte the call has written so far
  };
  // A block of code as the processor translated it and how often it ran, its
  // instructions counted by the function they lie in: usually one, but a block can run
  // on into the next function.
  struct Slice {
    const Symbol* function;  // nullptr outside every symbol
    uint32_t instructions;
  };
  struct Block {
    uint32_t size;
    std::vector<Slice> slices;
    uint64_t executions;
    uint32_t instructions;
    bool entersFunction;  // starts at a function's first byte, or at a trap
  };

  static void onBlock(uc_engine*, uint64_t address, uint32_t size, void* self);
  Block decodeBlock(uint32_t address, uint32_t size);

  GuestProcessor& processor_;
  GuestMemory& memory_;
  CodeGuard& guard_;            // the lowest stack pointer of the blocks and traps
  const SymbolTable& symbols_;  // the image's
  const Clock& clock_;          // the machine's
  std::vector<Frame> frames_;
  std::map<std::string, uint32_t> depths_;
  std::optional<Disassembler> disassembler_;    // while counting
  std::unordered_map<uint32_t, Block> blocks_;  // by start address
  std::optional<CallStacks> calls_;             // while following them
};

}  // namespace sim
