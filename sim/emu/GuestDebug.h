// What a debugger does to the emulated guest: stops before an instruction (a
// breakpoint, a single step, the Nth run of one instruction, an interrupt the debugger
// asked for, the first instruction of the entry) and lets it go on. A stop is served
// from inside the hook where the guest stopped, so that the debugger sees one
// continuous guest across the nested calls between the bench and the module, and
// virtual time stands still meanwhile (only the bench advances it).
//
// No hook runs over every address unless a step is under way: a breakpoint is a code
// hook on its address alone. The instructions the bench performs itself (the privileged
// ones, the register primitives, the traps) already have a hook, which asks the
// debugger first (GuestProcessor::beforeInstruction). A hook added while the guest is
// stopped takes effect once the processor translates the code afresh: the guest then
// starts the instruction it stopped at again, with the translations dropped.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "emu/GuestProcessor.h"

namespace sim {

class GuestPrimitives;

// The boot ended by its debugger: a kill, a disconnect, or a stop at an access with no
// debugger to serve it. The text says where the guest was.
class DebugEnd : public GuestFault {
 public:
  explicit DebugEnd(const std::string& text) : GuestFault(text, "") {}
};

enum class DebugStopKind { Entry, Breakpoint, Step, Interrupt, Access, Watch };

// What a watchpoint watches: writes, reads, or both.
enum class WatchKind { Write, Read, Access };

// The access that set off a watchpoint.
struct WatchHit {
  WatchKind kind;  // the watchpoint's
  uint32_t address;
};

// The debugger's side: what it does when the guest stops.
class DebugListener {
 public:
  virtual ~DebugListener() = default;
  // The guest is stopped before the instruction at EIP; returns when it may go on.
  // Throwing a GuestFault (DebugEnd) ends the boot there.
  virtual void stopped(DebugStopKind why) = 0;
  // Asked now and then while the guest runs (at the instructions the bench performs):
  // true stops it with an interrupt.
  virtual bool interruptRequested() = 0;
};

class GuestDebug {
 public:
  // The image's code lies in [codeBegin, codeEnd).
  GuestDebug(GuestProcessor& processor, const GuestPrimitives& primitives, uint32_t codeBegin, uint32_t codeEnd);
  GuestDebug(const GuestDebug&) = delete;
  GuestDebug& operator=(const GuestDebug&) = delete;

  // From here on the listener serves the stops; the first is the guest's first
  // instruction. Without a listener (detach) the guest runs on with no hook of its own.
  void listen(DebugListener* listener);

  void setBreakpoint(uint32_t address);
  void clearBreakpoint(uint32_t address);
  // While stopped: the guest stops again after one instruction.
  void step();
  // A watchpoint on [address, address + length) of the RAM: a memory hook over that
  // range alone, while it is set. The guest stops during the instruction that makes
  // the access, a write's value already in memory (the instruction then completes);
  // a step from there, and a watchpoint set there, take effect at the next instruction
  // the bench performs or stops at.
  void setWatchpoint(WatchKind kind, uint32_t address, uint32_t length);
  void clearWatchpoint(WatchKind kind, uint32_t address, uint32_t length);
  const WatchHit& lastWatch() const { return lastWatch_; }
  // Stops before run number `run` (from 1) of the instruction at `address`, and
  // counts its runs meanwhile.
  void stopAtRun(uint32_t address, uint64_t run);
  uint64_t runsCounted() const { return runs_; }

  // Called before the instruction at `address` runs, by the hook that performs it or
  // by the debugger's own: serves a stop if one is due there. True when the guest must
  // start the instruction afresh (the calling hook then returns at once).
  bool before(uint32_t address);
  // Called by a hook that made its instruction and set EIP to where the guest goes on:
  // a step under way stops there.
  void afterPerformed();

 private:
  static void onAddress(uc_engine*, uint64_t address, uint32_t, void* self);
  static void onStep(uc_engine*, uint64_t address, uint32_t, void* self);
  static void onWatched(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* self);
  // Serves a stop and sets the hooks as the debugger left them.
  void serve(DebugStopKind why);
  // After a stop at `stoppedAt`: the hooks added take effect, and the guest goes on
  // where the debugger left EIP. True when it starts that instruction afresh.
  bool resume(uint32_t stoppedAt);
  // The instruction has a hook of the bench's, which calls before() itself.
  bool performedByBench(uint32_t address) const;
  std::optional<DebugStopKind> stopDue(uint32_t address);
  // The code hook of an address with a breakpoint or the run to stop at, where the
  // bench has none; dropped once the address has neither.
  void hookAddress(uint32_t address);
  void unhookAddress(uint32_t address);
  void setStepHook(bool wanted);

  GuestProcessor& processor_;
  const GuestPrimitives& primitives_;
  DebugListener* listener_ = nullptr;
  std::set<uint32_t> breakpoints_;
  std::map<uint32_t, uc_hook> addressHooks_;
  std::optional<uc_hook> stepHook_;
  struct Watchpoint {
    WatchKind kind;
    uint32_t address, length;
    uc_hook hook;
  };
  std::vector<Watchpoint> watchpoints_;
  // Set during a stop at a watched access, added once it is over.
  std::vector<Watchpoint> deferredWatchpoints_;
  bool inMemoryHook_ = false;
  WatchHit lastWatch_{};
  bool stepping_ = false;
  bool atEntry_ = false;
  std::optional<uint32_t> runAddress_;
  uint64_t runToStop_ = 0;
  uint64_t runs_ = 0;
  // The instruction the guest starts afresh: its next before() call is no new stop.
  std::optional<uint32_t> restartedAt_;
  std::pair<uint32_t, uint32_t> code_;
  // The [begin, end) ranges whose translated code predates a hook added on them.
  std::vector<std::pair<uint32_t, uint32_t>> stale_;
  uint32_t pollCountdown_ = 0;
};

}  // namespace sim
