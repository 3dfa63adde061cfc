/*
 * Brackets each bench call with a frame to find its stack depth, and counts executed code through
 * a block hook. The stack paint and the guard's lowest stack pointer are shared by nested calls,
 * so a nested call needs the order interruptCall, callStarts, callReturned, resumeCall. Counting
 * works apart from the frames: the hook decodes a block once, then adds up its executions, and the
 * queries multiply those by the block's slices afterwards. The call follower, when there is one,
 * is fed by both the hook and the call brackets.
 */
#include "emu/Profile.h"

#include <algorithm>

#include "base/Clock.h"
#include "base/Text.h"
#include "emu/CodeGuard.h"
#include "emu/GuestLayout.h"
#include "emu/GuestMemory.h"
#include "emu/GuestProcessor.h"
#include "emu/Symbols.h"

namespace sim {

Profile::Profile(GuestProcessor& processor, GuestMemory& memory, CodeGuard& guard, const SymbolTable& symbols,
                 const Clock& clock)
    : processor_(processor), memory_(memory), guard_(guard), symbols_(symbols), clock_(clock) {}

// Needs a frame in frames_, and must run before the inner callStarts, which repaints the stack and
// resets the guard: after that the outer call's traces are gone.
void Profile::interruptCall() {
  Frame& outer = frames_.back();
  outer.lowest = std::min({outer.lowest, memory_.lowestStackWritten(outer.top), guard_.lowestStackPointer()});
}

void Profile::callStarts(uint32_t function, uint32_t stackPointer) {
  memory_.paintStack(stackPointer);
  guard_.resetLowestStackPointer(stackPointer);
  // Both marks start 4 above the stack pointer so that the return address counts: a call at 0x1000
  // whose lowest written byte is 0x0F00 has the depth 0x1004 - 0x0F00 = 260 bytes.
  frames_.push_back({function, stackPointer + 4, stackPointer + 4});
  if (calls_) {
    calls_->benchCallStarts(function, stackPointer, clock_.now());
  }
}

void Profile::callReturned() {
  Frame frame = frames_.back();
  frames_.pop_back();
  if (calls_) {
    calls_->benchCallReturned(clock_.now());
  }
  // frame.lowest may hold what interruptCall saved, which the fresh paint of resumeCall no longer
  // shows.
  frame.lowest = std::min({frame.lowest, memory_.lowestStackWritten(frame.top), guard_.lowestStackPointer()});
  const Symbol* symbol = symbols_.containing(frame.function);
  std::string name = symbol != nullptr ? symbol->name : hex(frame.function, 8);
  depths_[name] = std::max(depths_[name], frame.top - frame.lowest);
}

void Profile::resumeCall(uint32_t stackPointer) {
  memory_.paintStack(stackPointer);
  guard_.resetLowestStackPointer(stackPointer);
}

void Profile::countInstructions() {
  if (!disassembler_) {
    disassembler_.emplace(Disassembler::Details::Off);
    // A begin above the end (1, 0) makes Unicorn hook every address. The hook keeps `this`, so the
    // object must stay in place while the emulation runs.
    processor_.hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(onBlock), this, 1, 0);
  }
}

void Profile::onBlock(uc_engine*, uint64_t address, uint32_t size, void* self) {
  auto& profile = *static_cast<Profile*>(self);
  auto [at, added] = profile.blocks_.try_emplace(static_cast<uint32_t>(address));
  if (added) {
    at->second = profile.decodeBlock(static_cast<uint32_t>(address), size);
  }
  at->second.executions++;
  if (profile.calls_) {
    profile.calls_->block(static_cast<uint32_t>(address), at->second.entersFunction,
                          profile.processor_.reg(UC_X86_REG_ESP), at->second.instructions, profile.clock_.now());
  }
}

Profile::Block Profile::decodeBlock(uint32_t address, uint32_t size) {
  std::vector<uint8_t> code(size);
  uc_mem_read(processor_.unicorn(), address, code.data(), size);
  cs_insn* insns = nullptr;
  size_t count = cs_disasm(disassembler_->handle(), code.data(), code.size(), address, 0, &insns);
  const Symbol* entered = symbols_.containing(address);
  Block block{size,
              {},
              0,
              static_cast<uint32_t>(count),
              emu_layout::isTrap(address) || (entered != nullptr && entered->address == address)};
  for (size_t i = 0; i < count; i++) {
    const Symbol* function = symbols_.containing(static_cast<uint32_t>(insns[i].address));
    // The empty test comes first because back() needs an element. Three instructions in one
    // function followed by two in the next give slices of 3 and 2.
    if (block.slices.empty() || block.slices.back().function != function) {
      block.slices.push_back({function, 0});
    }
    block.slices.back().instructions++;
  }
  cs_free(insns, count);
  return block;
}

std::map<std::string, uint64_t> Profile::instructionsByFunction() const {
  std::map<std::string, uint64_t> counts;
  for (const auto& [address, block] : blocks_) {
    for (const Slice& slice : block.slices) {
      // A slice of 3 instructions in a block run 100 times adds 300. Symbols that share a name are
      // summed here; the variant by address keeps them apart.
      counts[slice.function != nullptr ? slice.function->name : "(outside the image)"] +=
          block.executions * slice.instructions;
    }
  }
  return counts;
}

std::map<uint32_t, uint64_t> Profile::instructionsByFunctionAddress() const {
  std::map<uint32_t, uint64_t> counts;
  for (const auto& [address, block] : blocks_) {
    for (const Slice& slice : block.slices) {
      if (slice.function != nullptr) {
        counts[slice.function->address] += block.executions * slice.instructions;
      }
    }
  }
  return counts;
}

std::vector<AddressRange> Profile::executedRanges() const {
  std::vector<AddressRange> ranges;
  for (const auto& [address, block] : blocks_) {
    // A jump into the middle of a known block starts a block of its own, so ranges can overlap,
    // and blocks_ has no order; mergeRanges settles both.
    ranges.emplace_back(address, address + block.size);
  }
  return mergeRanges(std::move(ranges));
}

void Profile::followCalls() {
  // The follower gets its blocks from this hook. A repeated call adds no second hook but replaces
  // the record with a new one.
  countInstructions();
  calls_.emplace();
}

std::vector<StackCost> Profile::callStacks(const CallStacks::NameOf& nameOf) const {
  return calls_ ? calls_->stacks(nameOf) : std::vector<StackCost>{};
}

std::vector<GuestCall> Profile::guestCalls(const CallStacks::NameOf& nameOf) const {
  return calls_ ? calls_->calls(nameOf) : std::vector<GuestCall>{};
}

std::vector<ActiveCall> Profile::callsUnderWay() const {
  return calls_ ? calls_->underWay() : std::vector<ActiveCall>{};
}

std::vector<AddressRange> mergeRanges(std::vector<AddressRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<AddressRange> merged;
  for (const auto& [start, end] : ranges) {
    if (!merged.empty() && start <= merged.back().second) {
      // The maximum keeps a nested range from shortening the last one: [0x10, 0x40) followed by
      // [0x18, 0x20) stays [0x10, 0x40).
      merged.back().second = std::max(merged.back().second, end);
    } else {
      merged.emplace_back(start, end);
    }
  }
  return merged;
}

}  // namespace sim
