/*
 * Wraps the Unicorn engine and turns whatever goes wrong during a run into one exception thrown
 * after it. Callbacks never throw through the engine: fault and guarded hand their error to keep,
 * which stores the first in pending_ and asks the engine to stop. The caller then goes through
 * run, checkStop and throwPending in that order; checkStop may add a fault of its own, and
 * throwPending raises what was kept. The fault text is put together at the moment of the fault,
 * while EIP and the trace still show where the guest was.
 */
#include "emu/GuestProcessor.h"

#include <deque>
#include <iterator>

#include "base/Outcome.h"
#include "base/Text.h"
#include "context/Context.h"
#include "emu/GuestDebug.h"
#include "emu/Symbols.h"
#include "trace/TracePrinting.h"

namespace sim {

namespace {

constexpr size_t kFaultTraceLines = 12;

// The mnemonic of each processor exception by vector.
const char* exceptionName(uint32_t vector) {
  // The index is the vector, so 13 gives #GP. Vectors 9 and 15 and those past the table give null,
  // and onInterrupt then speaks of an interrupt instead of an exception.
  constexpr const char* kNames[] = {"#DE", "#DB", "NMI", "#BP", "#OF", "#BR",   "#UD", "#NM", "#DF", nullptr,
                                    "#TS", "#NP", "#SS", "#GP", "#PF", nullptr, "#MF", "#AC", "#MC", "#XM"};
  return vector < std::size(kNames) ? kNames[vector] : nullptr;
}

}  // namespace

GuestProcessor::GuestProcessor(Context& context, const SymbolTable& symbols) : context_(context), symbols_(symbols) {
  if (active_ != nullptr) {
    throw BenchError("only one emulated module can run in a process at a time");
  }
  uc_engine* uc = nullptr;
  check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), "open the emulated processor");
  uc_.reset(uc);
  hook(UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(onInvalidInstruction), this, 1, 0);
  hook(UC_HOOK_INTR, reinterpret_cast<void*>(onInterrupt), this, 1, 0);
  // Set last, because a constructor that throws runs no destructor to clear it; a failed open or
  // hook leaves the way free for another attempt.
  active_ = this;
}

GuestProcessor::~GuestProcessor() { active_ = nullptr; }

void GuestProcessor::check(uc_err error, const char* what) {
  if (error != UC_ERR_OK) {
    throw BenchError(std::string("the emulated processor cannot ") + what + ": " + uc_strerror(error));
  }
}

void GuestProcessor::hook(int type, void* callback, void* data, uint64_t begin, uint64_t end) {
  uc_hook handle;
  check(uc_hook_add(uc_.get(), &handle, type, callback, data, begin, end), "install a hook");
}

uint32_t GuestProcessor::reg(int id) {
  uint32_t value = 0;
  uc_reg_read(uc_.get(), id, &value);
  return value;
}

void GuestProcessor::setReg(int id, uint32_t value) { uc_reg_write(uc_.get(), id, &value); }

// EDX is the high half: EDX 1 and EAX 2 make 0x100000002. The widening comes before the shift,
// which a 32-bit value could not take.
uint64_t GuestProcessor::edxEax() { return uint64_t{reg(UC_X86_REG_EDX)} << 32 | reg(UC_X86_REG_EAX); }

void GuestProcessor::setEdxEax(uint64_t value) {
  setReg(UC_X86_REG_EAX, static_cast<uint32_t>(value));
  setReg(UC_X86_REG_EDX, static_cast<uint32_t>(value >> 32));
}

uint32_t GuestProcessor::readWord(uint32_t address) {
  uint32_t value = 0;
  if (uc_mem_read(uc_.get(), address, &value, 4) != UC_ERR_OK) {
    throw BenchError("the bench cannot read the guest word at " + hex(address, 8));
  }
  return value;
}

void GuestProcessor::write(uint32_t address, const void* bytes, size_t size) {
  if (uc_mem_write(uc_.get(), address, bytes, size) != UC_ERR_OK) {
    throw BenchError("the bench cannot write the guest memory at " + hex(address, 8));
  }
}

// The context holds registers and no memory, so what a nested call wrote to guest memory is still
// there after restoreRegisters.
GuestProcessor::SavedRegisters GuestProcessor::saveRegisters() {
  uc_context* saved = nullptr;
  check(uc_context_alloc(uc_.get(), &saved), "save its registers");
  uc_context_save(uc_.get(), saved);
  return SavedRegisters(saved);
}

void GuestProcessor::restoreRegisters(const SavedRegisters& saved) { uc_context_restore(uc_.get(), saved.get()); }

// The two zeros set no time limit and no instruction limit, so a guest that loops ends only when
// something stops the engine.
uc_err GuestProcessor::run(uint32_t begin, uint32_t until) { return uc_emu_start(uc_.get(), begin, until, 0, 0); }

// Throws nothing itself. After a stop that keep asked for, EIP is usually short of until and the
// checks here call fault, but the error already pending stands. With returnEsp 0x1000 a clean
// return leaves ESP at 0x1004; a RET that also pops 4 bytes of arguments leaves 0x1008 and is a
// fault.
void GuestProcessor::checkStop(uc_err stop, uint32_t until, uint32_t returnEsp) {
  if (stop != UC_ERR_OK) {
    fault(std::string("stopped the emulated processor: ") + uc_strerror(stop));
  }
  uint32_t eip = reg(UC_X86_REG_EIP);
  uint32_t esp = reg(UC_X86_REG_ESP);
  if (eip != until) {
    // A HLT the scan did not see, or anything else that ends the emulation early.
    fault("stopped the processor without returning from the call");
  } else if (esp != returnEsp + 4) {
    fault("returned to the bench with ESP " + hex(esp, 8) + ", where the call's return leaves " +
          hex(returnEsp + 4, 8));
  }
}

void GuestProcessor::throwPending() {
  if (pending_) {
    std::exception_ptr pending = pending_;
    // Cleared before the rethrow, or the next run would start with this error and ignore its own.
    pending_ = nullptr;
    std::rethrow_exception(pending);
  }
}

bool GuestProcessor::beforeInstruction(uint32_t address) { return debug_ != nullptr && debug_->before(address); }

void GuestProcessor::afterInstruction() {
  if (debug_ != nullptr) {
    debug_->afterPerformed();
  }
}

void GuestProcessor::fault(const std::string& what, const char* exception) {
  // With an error already pending, the stop has been requested and the text, which walks the whole
  // trace, need not be built.
  if (!pending_) {
    keep(std::make_exception_ptr(GuestFault("bench-error: the module " + located(what, exception, true), "")));
  }
}

void GuestProcessor::keep(std::exception_ptr error) {
  if (!pending_) {
    pending_ = std::move(error);
  }
  uc_emu_stop(uc_.get());
}

std::string GuestProcessor::location(const char* exception) {
  uint32_t eip = reg(UC_X86_REG_EIP);
  auto symbol = symbols_.describe(eip);
  return "EIP " + hex(eip, 8) + (symbol ? " in " + *symbol : std::string(", in no function of the image")) +
         (exception != nullptr ? std::string(", ") + exception : std::string());
}

std::string GuestProcessor::located(const std::string& what, const char* exception, bool accesses) {
  std::string text = what + " (" + location(exception) + ")";
  if (!accesses) {
    return text;
  }
  std::deque<TraceEntry> last;
  Trace::Reader reader(context_.trace().entries());
  while (const TraceEntry* entry = reader.next()) {
    last.push_back(*entry);
    // The reader only goes forward, so the window slides along the whole trace: of 30 entries, the
    // 19th to the 30th remain, oldest first.
    if (last.size() > kFaultTraceLines) {
      last.pop_front();
    }
  }
  text += "; the last accesses:";
  for (const TraceEntry& entry : last) {
    text += "\n  " + formatEntry(entry);
  }
  return text;
}

bool GuestProcessor::onInvalidInstruction(uc_engine*, void* self) {
  static_cast<GuestProcessor*>(self)->fault("executed an invalid instruction", "#UD");
  // False tells the engine not to carry on, so run returns an error; the fault kept above still
  // stands over the one checkStop would add.
  return false;
}

void GuestProcessor::onInterrupt(uc_engine*, uint32_t number, void* self) {
  const char* name = exceptionName(number);
  static_cast<GuestProcessor*>(self)->fault(
      (name != nullptr ? "raised processor exception " : "raised interrupt ") + std::to_string(number), name);
}

}  // namespace sim
