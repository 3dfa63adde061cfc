/*
 * Checks each block the emulated processor is about to run and ends the run when a rule is broken.
 * One hook tests the block's address, then the stack pointer, then the budget. A bad address or
 * stack pointer is reported as a processor fault, while a spent budget stops the boot as a hang.
 */
#include "emu/CodeGuard.h"

#include <string>
#include <utility>

#include "base/Text.h"
#include "context/Context.h"
#include "emu/GuestLayout.h"
#include "emu/GuestProcessor.h"

namespace sim {

namespace {

using namespace emu_layout;

// The longest IA-32 instruction: how far back the start of the one a jump landed in lies.
constexpr uint32_t kLongestInstruction = 15;

}  // namespace

CodeGuard::CodeGuard(GuestProcessor& processor, Context& context, InstructionStarts starts)
    : processor_(processor), context_(context), clock_(context.clock()), starts_(std::move(starts)) {
  processor.hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(onBlock), this, 1, 0);
}

void CodeGuard::onBlock(uc_engine*, uint64_t address, uint32_t, void* self) {
  auto& guard = *static_cast<CodeGuard*>(self);
  auto at = static_cast<uint32_t>(address);
  if (!guard.starts_.startsAt(at) && !isTrap(at)) [[unlikely]] {
    guard.refuseBlock(at);
    return;
  }
  uint32_t esp = guard.processor_.reg(UC_X86_REG_ESP);
  // One unsigned compare tests both bounds: an ESP below the base wraps to a huge value. ESP
  // exactly at the region's end, an empty stack, passes.
  if (esp - kStackBase > kStackSize) [[unlikely]] {
    guard.processor_.fault(esp < kStackBase
                               ? "overflowed its stack region of " + hex(kStackSize, 8) + " bytes: ESP " + hex(esp, 8)
                               : "moved ESP to " + hex(esp, 8) + ", out of its stack region");
    return;
  }
  if (esp < guard.lowestStackPointer_) {
    guard.lowestStackPointer_ = esp;
  }
  // The block that first sees a new time refills the budget and is not counted itself.
  if (guard.clock_.now() != guard.lastTimeNs_) {
    guard.lastTimeNs_ = guard.clock_.now();
    guard.blocksLeft_ = kBlocksWithoutTime;
  } else if (--guard.blocksLeft_ == 0) [[unlikely]] {
    guard.outOfBudget();
  }
}

void CodeGuard::refuseBlock(uint32_t address) {
  // The nearest start below the address is reported. The last byte of a 15-byte instruction lies
  // 14 past its start, so the search stops there.
  for (uint32_t back = 1; back < kLongestInstruction; back++) {
    if (starts_.startsAt(address - back)) {
      processor_.fault("jumped to " + hex(address, 8) + ", inside the instruction at " + hex(address - back, 8));
      return;
    }
  }
  processor_.fault("jumped to " + hex(address, 8) + ", where no instruction of the image's code starts");
}

void CodeGuard::outOfBudget() {
  processor_.guarded([&]() -> int {
    context_.stop(Outcome::Hang, "the module ran " + std::to_string(kBlocksWithoutTime) +
                                     " blocks of its code without advancing virtual time, at " + processor_.location());
  });
}

}  // namespace sim
