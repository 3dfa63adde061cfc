// The emulated IA-32 processor the image runs on (the Unicorn engine, 32-bit protected
// mode, in this process): its registers and memory as the bench reads and writes them,
// the hooks through which the other parts of the emulated run take over an instruction
// or an access, and how a part of the bench runs from inside the emulation. A stop that
// is not a clean return is a fault of the module, reported with the guest EIP, the
// function of the image it lies in, the processor exception where there was one, and
// the last accesses of the trace; so is every error of the bench raised while the
// guest runs (a device model's, a trap's).
#pragma once

#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "base/Outcome.h"

namespace sim {

class Context;
class GuestDebug;
class SymbolTable;

// An error raised while the guest ran, with where the guest was. `cause` is the error
// alone, as the bench raises it in the host build too (empty for a fault of the module
// itself, which has no counterpart there).
class GuestFault : public BenchError {
 public:
  GuestFault(const std::string& text, std::string cause) : BenchError(text), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

class GuestProcessor {
 public:
  // Only one runs in a process at a time: the bench primitives it performs the
  // privileged instructions with reach the one machine of the process.
  GuestProcessor(Context& context, const SymbolTable& symbols);
  ~GuestProcessor();
  GuestProcessor(const GuestProcessor&) = delete;
  GuestProcessor& operator=(const GuestProcessor&) = delete;

  uc_engine* unicorn() { return uc_.get(); }
  // Throws a BenchError naming what the processor could not do.
  void check(uc_err error, const char* what);
  // `data` reaches the callback as its last argument; begin > end hooks every address.
  void hook(int type, void* callback, void* data, uint64_t begin, uint64_t end);

  uint32_t reg(int id);
  void setReg(int id, uint32_t value);
  uint64_t edxEax();
  void setEdxEax(uint64_t value);
  // Guest memory as the module sees it; a BenchError where the bench cannot reach it.
  uint32_t readWord(uint32_t address);
  void write(uint32_t address, const void* bytes, size_t size);

  // The registers of a call under way, kept while a nested call runs.
  struct FreeContext {
    void operator()(uc_context* context) const { uc_context_free(context); }
  };
  using SavedRegisters = std::unique_ptr<uc_context, FreeContext>;
  SavedRegisters saveRegisters();
  void restoreRegisters(const SavedRegisters& saved);

  // Runs from `begin` until EIP reaches `until`, or a stop.
  uc_err run(uint32_t begin, uint32_t until);
  // After a run of a call whose return address `returnEsp` points at, before other
  // registers are restored: a stop other than the return to `until` with ESP at
  // `returnEsp + 4` (the RET popped the return address, nothing else) is a fault of
  // the module.
  void checkStop(uc_err stop, uint32_t until, uint32_t returnEsp);
  // Then what the bench threw inside the run, or the fault, is thrown.
  void throwPending();

  // Runs a part of the bench from inside the emulation. What it throws waits until the
  // emulation has stopped, and is thrown then: the end of the boot as it is, an error
  // as a GuestFault that says where the guest was.
  template <typename Body>
  auto guarded(Body body) -> decltype(body()) {
    try {
      return body();
    } catch (const BootStop&) {
      keep(std::current_exception());
    } catch (const GuestFault&) {
      keep(std::current_exception());
    } catch (const std::exception& error) {
      keep(std::make_exception_ptr(GuestFault(located(error.what(), nullptr, false), error.what())));
    } catch (...) {
      keep(std::current_exception());
    }
    return {};
  }

  // The debugger of the guest, if one is wired (GuestDebug wires itself).
  void debugWith(GuestDebug* debug) { debug_ = debug; }
  // Called by each hook that performs an instruction, before it does: the debugger may
  // stop the guest there. True when the guest starts the instruction afresh instead,
  // and the hook must return at once.
  bool beforeInstruction(uint32_t address);
  // Called by the same hooks once they made the instruction and set EIP past it.
  void afterInstruction();

  // A fault of the module: what it did, where the guest was, the processor exception
  // it raised ("#GP") if any, and the last accesses before it. Stops the emulation; the
  // first one of a run stands.
  void fault(const std::string& what, const char* exception = nullptr);
  // Where the guest is: "EIP 0x17C01234 in Function+0x12", with the exception if any.
  std::string location(const char* exception = nullptr);

 private:
  static bool onInvalidInstruction(uc_engine* uc, void* self);
  static void onInterrupt(uc_engine* uc, uint32_t number, void* self);
  // The error that stands for the run, and the stop of the emulation.
  void keep(std::exception_ptr error);
  // `what`, the guest's EIP and function, the exception, and with `accesses` the last
  // accesses of the trace.
  std::string located(const std::string& what, const char* exception, bool accesses);

  struct CloseEngine {
    void operator()(uc_engine* uc) const { uc_close(uc); }
  };

  Context& context_;  // the machine's, whose trace a fault quotes
  const SymbolTable& symbols_;
  std::unique_ptr<uc_engine, CloseEngine> uc_;
  std::exception_ptr pending_;
  GuestDebug* debug_ = nullptr;
  static inline GuestProcessor* active_ = nullptr;
};

}  // namespace sim
