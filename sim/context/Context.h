// What every device model and the PEI Foundation see of the machine they are part of:
// the clock, the trace, the processor state, memory, the address spaces they decode, and
// the few things a device does to the machine (spend time, ask to be woken, record a
// note, start a shutdown, stop the boot). What builds the devices sits above this; one
// context exists in a process at a time, and the module's primitives act on it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Outcome.h"
#include "board/Board.h"
#include "bus/PciSpace.h"
#include "bus/RangeSpace.h"
#include "context/Memory.h"
#include "context/ModuleInterface.h"
#include "context/TimedDevice.h"
#include "cpu/Cpu.h"
#include "trace/Trace.h"

namespace sim {

// The name an access nobody decodes has in the trace.
extern const char* const kUndecodedName;

// A read that a device answered, before the module sees the value: a bus read (MMIO
// or I/O, pci the configuration-space address it reached, if any) or a byte of an I2C
// device (address as in the trace).
struct DeviceRead {
  Space space;
  uint32_t address;
  unsigned width;
  uint32_t pci;
};
// Returns the value the module gets instead of the device's answer.
using ReadResponseHook = std::function<uint32_t(const DeviceRead& read, uint32_t value)>;

class Context {
 public:
  explicit Context(const Board& board);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  static Context& current() {
    if (current_ == nullptr) [[unlikely]] {
      noMachine();
    }
    return *current_;
  }

  const Board& board() const { return board_; }
  Clock& clock() { return clock_; }
  Trace& trace() { return trace_; }
  CpuState& cpu() { return cpu_; }
  PhysicalMemory& memory() { return memory_; }
  RangeSpace& mmio() { return mmio_; }
  RangeSpace& io() { return io_; }
  PciSpace& pci() { return pci_; }
  // The module the boot runs (the host build or the emulated image).
  ModuleInterface& module() { return *module_; }
  void runModule(ModuleInterface& module) { module_ = &module; }

  // Spends virtual time: the device events due by the new time happen (in time
  // order, each recorded at its own time); past the board's bound the boot stops with
  // "hang". One compare while nothing is due.
  void spend(uint64_t ns) {
    clock_.advance(ns);
    if (clock_.now() >= checkpointNs_) [[unlikely]] {
      checkpoint();
    }
  }
  // A device that has events in time; it calls wakeAt() whenever it schedules one.
  void addTimedDevice(TimedDevice& device) { timedDevices_.push_back(&device); }
  // A timed device has an event due at t (the context asks it again then).
  void wakeAt(uint64_t t) {
    if (t < nextEventNs_) {
      nextEventNs_ = t;
      checkpointNs_ = std::min(nextEventNs_, timeLimitCheckNs());
    }
  }
  // Applies every device event due by the current time.
  void runDueEvents();
  // Ends the boot here with an outcome. A halt (the module parking the processor) after
  // a reset or power-off the module started ends it with that outcome; what the bench
  // does with the machine afterwards is no longer the module's doing.
  [[noreturn]] void stop(Outcome outcome, std::string detail);
  // A reset or power-off the module started. The hardware acts on it a moment later,
  // and a sound module parks the processor meanwhile (HaltForever); any other thing it
  // does first, an access, a service call or a return from its hook, is a fault of the
  // module, which the bench reports as an error naming the shutdown.
  void startShutdown(Outcome outcome, std::string detail);
  bool shutdownPending() const { return shutdown_.has_value(); }
  [[noreturn]] void wentOnAfterShutdown(std::string_view what);
  // Called with the outcome's name when a shutdown starts, before it is recorded: a
  // device that loses power then (a bus in the middle of a transfer).
  void onPowerLoss(std::function<void(const char* outcome)> listener) { powerLoss_ = std::move(listener); }
  // An access nobody decodes: an error in strict mode, else recorded and answered
  // with all ones.
  // `decoded` gives the fields of the bus transfer the access was part of, if any.
  uint32_t undecoded(Space space, bool write, uint32_t address, unsigned width, uint32_t value,
                     DecodedTransfer decoded = {});
  uint32_t undecodedAccesses() const { return undecodedAccesses_; }

  // Typed accesses as the primitives perform them: time, decode, trace.
  uint32_t mmioRead(uint32_t address, unsigned width);
  void mmioWrite(uint32_t address, unsigned width, uint32_t value);
  uint32_t ioRead(uint16_t port, unsigned width);
  void ioWrite(uint16_t port, unsigned width, uint32_t value);
  void note(Space space, const char* name, std::string_view detail, uint32_t address = 0, uint64_t value = 0) {
    trace_.record(noteEntry(space, name, detail, address, value));
  }
  // The entry note() records, for one whose value is filled in later.
  TraceEntry noteEntry(Space space, const char* name, std::string_view detail, uint32_t address = 0,
                       uint64_t value = 0) const {
    return {clock_.now(), space, false, 0, address, value, name, kNoPciAddress, 0, detail};
  }

  // A stop at an access of the trace, for a debugger or `boot --stop-at N`: `reached`
  // is called once, on the way into access `number` (counted from 1 as `peiboard diff`
  // numbers them: every access, PEI service call and bench step, a busy wait's spin
  // once), just before it enters the trace. For either build of the module and every
  // kind of access, that is while the module's call that makes it is on the stack:
  //  - a write (MMIO, I/O, PCI configuration), a PEI service call or another module's
  //    PPI operation: before the device or the service acts on it;
  //  - a read, an MSR or control-register access, an instruction: once the bench has
  //    performed it, before the module goes on;
  //  - a device's own entry (an I2C transfer, a sideband transaction, a bus event):
  //    within the access, or the time spent, that makes it happen;
  //  - a bench step or note: between the module's calls.
  // Costs one compare per access while no stop is set. `reached` may throw to end the
  // boot there, as a BootStop would.
  // Throws BenchError for an access already made (the machine makes some as it is built).
  void stopAtAccess(uint64_t number, std::function<void()> reached) {
    if (number <= trace_.accessCount()) {
      throw BenchError("access " + std::to_string(number) + " is in the trace already, which holds " +
                       std::to_string(trace_.accessCount()));
    }
    trace_.watchAccess(number, std::move(reached));
  }

  // One hook that may change what devices answer (the device-response fuzzer's); none
  // by default.
  void setReadResponseHook(ReadResponseHook hook) { readResponse_ = std::move(hook); }
  uint32_t respond(const DeviceRead& read, uint32_t value) {
    return readResponse_ ? readResponse_(read, value) : value;
  }

 private:
  [[noreturn]] static void noMachine();
  [[noreturn]] void timeBoundReached();
  void checkpoint();
  // The next moment spend() must look beyond the due events: at once while a shutdown is
  // pending, so that anything the module does then is caught.
  uint64_t timeLimitCheckNs() const {
    if (shutdown_) {
      return 0;
    }
    return board_.virtualTimeLimitNs == UINT64_MAX ? UINT64_MAX : board_.virtualTimeLimitNs + 1;
  }
  uint32_t busRead(Space space, RangeSpace& bus, uint32_t address, unsigned width);
  void busWrite(Space space, RangeSpace& bus, uint32_t address, unsigned width, uint32_t value);

  Board board_;
  Clock clock_;
  Trace trace_;
  CpuState cpu_;
  PhysicalMemory memory_;
  RangeSpace mmio_;
  RangeSpace io_;
  PciSpace pci_;
  ModuleInterface* module_ = nullptr;
  uint32_t undecodedAccesses_ = 0;
  ReadResponseHook readResponse_;
  std::function<void(const char*)> powerLoss_;
  std::vector<TimedDevice*> timedDevices_;
  uint64_t nextEventNs_ = kNoEvent;
  std::optional<BootStop> shutdown_;  // started, not yet acted on; timeLimitCheckNs() reads it
  // The earlier of the next device event and the first moment past the time bound.
  uint64_t checkpointNs_ = kNoEvent;
  static inline Context* current_ = nullptr;
};

}  // namespace sim
