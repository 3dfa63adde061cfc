#include "emu/GuestDebug.h"

#include <algorithm>
#include <utility>

#include "emu/GuestLayout.h"
#include "emu/GuestPrimitives.h"
#include "emu/GuestProcessor.h"

namespace sim {

namespace {

// How many instructions the bench performs between two looks for an interrupt: a
// look costs a system call, an instruction the bench performs a few hundred
// nanoseconds.
constexpr uint32_t kInterruptPollInterval = 4096;

}  // namespace

GuestDebug::GuestDebug(GuestProcessor& processor, const GuestPrimitives& primitives, uint32_t codeBegin,
                       uint32_t codeEnd)
    : processor_(processor), primitives_(primitives), code_(codeBegin, codeEnd) {
  processor.debugWith(this);
}

void GuestDebug::listen(DebugListener* listener) {
  listener_ = listener;
  if (listener != nullptr) {
    atEntry_ = true;
    setStepHook(true);
    return;
  }
  stepping_ = false;
  atEntry_ = false;
  setStepHook(false);
  for (uint32_t address : std::set<uint32_t>(breakpoints_)) {
    clearBreakpoint(address);
  }
  for (const Watchpoint& watchpoint : watchpoints_) {
    uc_hook_del(processor_.unicorn(), watchpoint.hook);
  }
  watchpoints_.clear();
}

void GuestDebug::setWatchpoint(WatchKind kind, uint32_t address, uint32_t length) {
  if (inMemoryHook_) {
    // The hooks of this access are still being called: a hook added now would see it.
    deferredWatchpoints_.push_back({kind, address, length, 0});
    return;
  }
  int types = kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
              : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                        : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
  uc_hook hook;
  processor_.check(uc_hook_add(processor_.unicorn(), &hook, types, reinterpret_cast<void*>(onWatched), this, address,
                               address + length - 1),
                   "add a watchpoint");
  watchpoints_.push_back({kind, address, length, hook});
  // Code translated before takes the memory's fast path, which no hook sees.
  stale_.emplace_back(code_);
}

void GuestDebug::clearWatchpoint(WatchKind kind, uint32_t address, uint32_t length) {
  std::erase_if(deferredWatchpoints_,
                [&](const Watchpoint& w) { return w.kind == kind && w.address == address && w.length == length; });
  for (auto w = watchpoints_.begin(); w != watchpoints_.end(); ++w) {
    if (w->kind == kind && w->address == address && w->length == length) {
      uc_hook_del(processor_.unicorn(), w->hook);
      watchpoints_.erase(w);
      return;
    }
  }
}

void GuestDebug::onWatched(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* self) {
  auto& debug = *static_cast<GuestDebug*>(self);
  if (debug.listener_ == nullptr) {
    return;
  }
  bool write = type == UC_MEM_WRITE;
  auto at = static_cast<uint32_t>(address);
  for (const Watchpoint& w : debug.watchpoints_) {
    bool kindMatches = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
    if (kindMatches && at < w.address + w.length && at + static_cast<uint32_t>(size) > w.address) {
      if (write) {
        // The debugger compares the old value with the new one: the write lands now,
        // and once more as the instruction completes.
        uc_mem_write(uc, address, &value, static_cast<size_t>(size));
      }
      debug.lastWatch_ = {w.kind, std::max(at, w.address)};
      // In the middle of an instruction, which must not start afresh (it may have
      // read a register already): the hooks added take effect from the next stop or
      // instruction the bench performs on.
      debug.inMemoryHook_ = true;
      debug.processor_.guarded([&] {
        debug.serve(DebugStopKind::Watch);
        return 0;
      });
      debug.inMemoryHook_ = false;
      return;
    }
  }
}

void GuestDebug::serve(DebugStopKind why) {
  atEntry_ = false;
  stepping_ = false;
  listener_->stopped(why);
  setStepHook(stepping_);
}

void GuestDebug::setBreakpoint(uint32_t address) {
  breakpoints_.insert(address);
  hookAddress(address);
}

void GuestDebug::clearBreakpoint(uint32_t address) {
  breakpoints_.erase(address);
  unhookAddress(address);
}

void GuestDebug::step() { stepping_ = true; }

void GuestDebug::stopAtRun(uint32_t address, uint64_t run) {
  runAddress_ = address;
  runToStop_ = run;
  runs_ = 0;
  hookAddress(address);
}

bool GuestDebug::performedByBench(uint32_t address) const {
  return primitives_.performs(address) || emu_layout::isTrap(address);
}

void GuestDebug::hookAddress(uint32_t address) {
  if (performedByBench(address) || addressHooks_.contains(address)) {
    return;
  }
  uc_hook hook;
  processor_.check(uc_hook_add(processor_.unicorn(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onAddress), this,
                               address, address),
                   "add a breakpoint");
  addressHooks_[address] = hook;
  stale_.emplace_back(address, address + 1);
}

void GuestDebug::unhookAddress(uint32_t address) {
  auto hook = addressHooks_.find(address);
  if (hook == addressHooks_.end() || breakpoints_.contains(address) || runAddress_ == address) {
    return;
  }
  uc_hook_del(processor_.unicorn(), hook->second);
  addressHooks_.erase(hook);
}

void GuestDebug::setStepHook(bool wanted) {
  if (wanted == stepHook_.has_value()) {
    return;
  }
  if (wanted) {
    uc_hook hook;
    processor_.check(
        uc_hook_add(processor_.unicorn(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onStep), this, 1, 0), "step");
    stepHook_ = hook;
    stale_.emplace_back(code_);
  } else {
    uc_hook_del(processor_.unicorn(), *stepHook_);
    stepHook_.reset();
  }
}

void GuestDebug::onAddress(uc_engine*, uint64_t address, uint32_t, void* self) {
  auto& debug = *static_cast<GuestDebug*>(self);
  if (!debug.stepHook_) {  // else the step hook asks
    debug.processor_.guarded([&] { return debug.before(static_cast<uint32_t>(address)); });
  }
}

void GuestDebug::onStep(uc_engine*, uint64_t address, uint32_t, void* self) {
  auto& debug = *static_cast<GuestDebug*>(self);
  auto at = static_cast<uint32_t>(address);
  if (!debug.performedByBench(at)) {
    debug.processor_.guarded([&] { return debug.before(at); });
  }
}

std::optional<DebugStopKind> GuestDebug::stopDue(uint32_t address) {
  if (runAddress_ == address && ++runs_ == runToStop_) {
    return DebugStopKind::Access;
  }
  if (listener_ == nullptr) {
    return std::nullopt;
  }
  if (atEntry_) {
    return DebugStopKind::Entry;
  }
  if (stepping_) {
    return DebugStopKind::Step;
  }
  if (breakpoints_.contains(address)) {
    return DebugStopKind::Breakpoint;
  }
  if (++pollCountdown_ == kInterruptPollInterval) {
    pollCountdown_ = 0;
    if (listener_->interruptRequested()) {
      return DebugStopKind::Interrupt;
    }
  }
  return std::nullopt;
}

bool GuestDebug::before(uint32_t address) {
  for (const Watchpoint& w : std::exchange(deferredWatchpoints_, {})) {
    setWatchpoint(w.kind, w.address, w.length);
  }
  if (restartedAt_ == address) {
    restartedAt_.reset();
    return false;
  }
  restartedAt_.reset();
  std::optional<DebugStopKind> why = stopDue(address);
  if (!why || listener_ == nullptr) {
    return false;
  }
  serve(*why);
  return resume(address);
}

void GuestDebug::afterPerformed() {
  if (!stepping_ || listener_ == nullptr) {
    return;
  }
  // The bench made the instruction and moved EIP on itself: the step ends here, before
  // code translated without the step hook runs on to the end of its block.
  uint32_t next = processor_.reg(UC_X86_REG_EIP);
  serve(DebugStopKind::Step);
  resume(next);
}

bool GuestDebug::resume(uint32_t stoppedAt) {
  uint32_t resumeAt = processor_.reg(UC_X86_REG_EIP);  // the debugger may have moved it
  if (stale_.empty() && resumeAt == stoppedAt) {
    return false;
  }
  // The code translated so far lacks the hooks added during the stop: dropped where a
  // hook was added (a hook removed is asked no more), and the instruction started
  // afresh, so that they take effect at once.
  for (const auto& [begin, end] : stale_) {
    // The control reads its bounds as 64-bit arguments: a narrower one leaves its upper
    // half undefined, and the call refused.
    processor_.check(uc_ctl_remove_cache(processor_.unicorn(), uint64_t{begin}, uint64_t{end}),
                     "drop the translated code");
  }
  stale_.clear();
  restartedAt_ = resumeAt;
  processor_.setReg(UC_X86_REG_EIP, resumeAt);
  return true;
}

}  // namespace sim
