// The guest's calls, followed from the blocks the processor runs: a shadow call stack
// whose frames are the calls the bench makes into the module, the module's calls of its
// own functions, and its calls of the bench through a trap. A block that starts at the
// first byte of a function (or at a trap) is a call when the stack pointer lies below
// the top frame's entry (a CALL pushed the return address), or at it in another
// function (a tail call: a JMP with the caller's return address still on top); a frame
// ends when the stack pointer rises above its entry (the RET popped the return
// address), so that a tail call ends with its caller and a trap's call needs no block
// of its return. Each block's instructions, and the virtual time that passed while a
// stack was on top (a primitive's cost, a service's, a wait), go to that stack: its
// exclusive cost, from which its callers' inclusive costs follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "machine/GuestCall.h"

namespace sim {

// A call under way: its function, and where the stack pointer was as it started (at
// the return address, for a call).
struct ActiveCall {
  uint32_t function;
  uint32_t entryStackPointer;
};

// What one call stack cost, its callees' not included.
struct StackCost {
  std::vector<std::string> frames;  // from the outermost
  uint64_t instructions;
  uint64_t ns;
};

class CallStacks {
 public:
  // A slice of the calls shows at most this many slices of each function called inside
  // it (a wait loop's passes would make one per pass), and counts the rest.
  static constexpr uint32_t kSlicesPerCallee = 16;

  // The name of a frame's function: the address of its first instruction, or of a trap.
  using NameOf = std::function<std::string(uint32_t function)>;

  // Around each call the bench makes into the module, at the virtual time `nowNs`;
  // `stackPointer` points at the return address.
  void benchCallStarts(uint32_t function, uint32_t stackPointer, uint64_t nowNs);
  void benchCallReturned(uint64_t nowNs);
  // At the start of each block: `entersFunction` when it starts at a function's first
  // byte or at a trap.
  void block(uint32_t address, bool entersFunction, uint32_t stackPointer, uint32_t instructions, uint64_t nowNs);

  // Every stack that cost something, sorted by its frames' names.
  std::vector<StackCost> stacks(const NameOf& nameOf) const;
  // The calls as slices, in the order they started.
  std::vector<GuestCall> calls(const NameOf& nameOf) const;
  // The calls under way now, the innermost first.
  std::vector<ActiveCall> underWay() const;

 private:
  static constexpr size_t kNone = SIZE_MAX;
  // A distinct stack: its innermost function and the stack of its caller.
  struct Node {
    size_t parent;
    uint32_t function;
    uint64_t instructions = 0;
    uint64_t ns = 0;
  };
  struct Call {
    uint32_t function;
    uint32_t depth;
    uint64_t startNs;
    uint64_t endNs;
    uint64_t calls;
    uint64_t instructions;
    uint64_t callsNotShown;
  };
  struct Frame {
    size_t node;
    uint32_t entryStackPointer;
    bool fromBench;
    size_t call;                // its slice of calls_, kNone where not shown
    size_t lastCallee = kNone;  // the slice of the call it made last
    uint64_t instructionsAtStart;
  };

  void push(uint32_t function, uint32_t stackPointer, bool fromBench, uint64_t nowNs);
  void pop(uint64_t nowNs);
  // The slice a call about to be pushed joins or opens; kNone where it is not shown.
  size_t sliceOf(uint32_t function, uint64_t nowNs);
  // The slice of `lastCallee` when it is of the function, else a new one there.
  size_t openSlice(size_t& lastCallee, uint32_t function, uint64_t nowNs);
  // The time since the last look goes to the stack on top.
  void charge(uint64_t nowNs);

  std::vector<Node> nodes_;
  std::unordered_map<uint64_t, size_t> children_;  // by parent << 32 | function
  std::vector<Frame> frames_;
  std::vector<Call> calls_;
  std::unordered_map<uint64_t, uint32_t> slicesShown_;  // by caller's slice << 32 | callee
  size_t lastBenchCall_ = kNone;                        // the slice of the bench's last outermost call
  uint64_t instructions_ = 0;                           // executed so far
  uint64_t lastNs_ = 0;
};

// The stacks as collapsed stacks, the text flame-graph tools read: a line per stack,
// its frames joined by ';', a space and its cost (instructions, or virtual nanoseconds
// with `virtualTime`); stacks of no such cost are left out.
void writeCollapsedStacks(std::ostream& out, const std::vector<StackCost>& stacks, bool virtualTime);
// The `count` functions of the most exclusive instructions, with their inclusive
// instructions and both virtual times, as a text table.
void writeTopFunctions(std::ostream& out, const std::vector<StackCost>& stacks, size_t count);

}  // namespace sim
