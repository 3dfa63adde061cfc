// The emulated IA-32 processor the image runs on (the Unicorn engine, 32-bit protected
// mode, in this process): its registers and memory as the bench reads and writes them,
// the hooks through which the other parts of the emulated run take over an instruction
// or an access, and how a part of the bench runs from inside the emulation. A stop that
// is not a clean return is a fault of the module, reported with the guest EIP, the
// function of the image it lies in and the last accesses of the trace.
#pragma once

#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace sim {

class Context;
class SymbolTable;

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
  // After a run: a stop other than a clean return is a fault of the module; then what
  // the bench threw inside the run is thrown.
  void throwWhatStopped(uc_err stop);

  // Runs a part of the bench from inside the emulation. What it throws (the end of the
  // boot, a bench error) waits until the emulation has stopped, and is thrown then.
  template <typename Body>
  auto guarded(Body body) -> decltype(body()) {
    try {
      return body();
    } catch (...) {
      if (!pending_) {
        pending_ = std::current_exception();
      }
      uc_emu_stop(uc_.get());
      return {};
    }
  }

  // A fault of the module: what it did, where the guest was and the last accesses
  // before it. The first one of a run stands.
  void fault(const std::string& what);

 private:
  static bool onInvalidInstruction(uc_engine* uc, void* self);
  static void onInterrupt(uc_engine* uc, uint32_t number, void* self);

  struct CloseEngine {
    void operator()(uc_engine* uc) const { uc_close(uc); }
  };

  Context& context_;  // the machine's, whose trace a fault quotes
  const SymbolTable& symbols_;
  std::unique_ptr<uc_engine, CloseEngine> uc_;
  std::exception_ptr pending_;
  static inline GuestProcessor* active_ = nullptr;
};

}  // namespace sim
