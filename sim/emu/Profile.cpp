#include "emu/Profile.h"

#include <algorithm>

#include "base/Text.h"
#include "emu/CodeGuard.h"
#include "emu/GuestMemory.h"
#include "emu/GuestProcessor.h"
#include "emu/Symbols.h"

namespace sim {

Profile::Profile(GuestProcessor& processor, GuestMemory& memory, CodeGuard& guard, const SymbolTable& symbols)
    : processor_(processor), memory_(memory), guard_(guard), symbols_(symbols) {}

void Profile::interruptCall() {
  Frame& outer = frames_.back();
  outer.lowest = std::min({outer.lowest, memory_.lowestStackWritten(outer.top), guard_.lowestStackPointer()});
}

void Profile::callStarts(uint32_t function, uint32_t stackPointer) {
  memory_.paintStack(stackPointer);
  guard_.resetLowestStackPointer(stackPointer);
  frames_.push_back({function, stackPointer + 4, stackPointer + 4});
}

void Profile::callReturned() {
  Frame frame = frames_.back();
  frames_.pop_back();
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
    processor_.hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(onBlock), this, 1, 0);
  }
}

void Profile::onBlock(uc_engine*, uint64_t address, uint32_t size, void* self) {
  auto& profile = *static_cast<Profile*>(self);
  auto [at, added] = profile.blocks_.try_emplace(static_cast<uint32_t>(address), Block{0, nullptr});
  if (added) {
    at->second = profile.decodeBlock(static_cast<uint32_t>(address), size);
  }
  *at->second.counter += at->second.instructions;
}

Profile::Block Profile::decodeBlock(uint32_t address, uint32_t size) {
  std::vector<uint8_t> code(size);
  uc_mem_read(processor_.unicorn(), address, code.data(), size);
  cs_insn* insns = nullptr;
  size_t count = cs_disasm(disassembler_->handle(), code.data(), code.size(), address, 0, &insns);
  cs_free(insns, count);
  const Symbol* symbol = symbols_.containing(address);
  return {static_cast<uint32_t>(count), &byFunction_[symbol != nullptr ? symbol->name : "(outside the image)"]};
}

}  // namespace sim
