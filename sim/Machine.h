// One simulated board for one boot: processor, buses, devices, memory, the PEI
// Foundation, the clock and the trace. The module's primitives act on the current
// machine; one machine exists in a process at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Clock.h"
#include "Memory.h"
#include "Outcome.h"
#include "Trace.h"
#include "board/Board.h"
#include "bus/PciSpace.h"
#include "bus/RangeSpace.h"
#include "cpu/Cpu.h"
#include "emu/ModuleUnderTest.h"

namespace sim {

class Chipset;
class Engine;
class PciFunctions;
class Rtc;
class I2cControllers;
class MessageBus;
class PmicDevices;
class PeiFoundation;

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

class Machine {
 public:
  explicit Machine(const Board& board);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  static Machine& current() {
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
  Chipset& chipset() { return *chipset_; }
  I2cControllers& i2c() { return *i2c_; }
  MessageBus& messageBus() { return *messageBus_; }
  PmicDevices& pmic() { return *pmic_; }
  Rtc& rtc() { return *rtc_; }
  Engine& engine() { return *engine_; }
  PciFunctions& pciFunctions() { return *pciFunctions_; }
  PeiFoundation& pei() { return *pei_; }
  // The module the boot runs: the host build unless another is put in its place (the
  // emulated image, which lives no longer than the machine).
  ModuleUnderTest& module() { return *module_; }
  void runModule(ModuleUnderTest& module) { module_ = &module; }

  // Spends virtual time; past the board's bound the boot stops with "hang".
  void spend(uint64_t ns) {
    clock_.advance(ns);
    if (clock_.now() > board_.virtualTimeLimitNs) [[unlikely]] {
      timeBoundReached();
    }
  }
  [[noreturn]] void stop(Outcome outcome, std::string detail);
  // An access nobody decodes: an error in strict mode, else recorded and answered
  // with all ones.
  uint32_t undecoded(Space space, bool write, uint32_t address, unsigned width, uint32_t value);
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

  // One hook that may change what devices answer (the device-response fuzzer's); none
  // by default.
  void setReadResponseHook(ReadResponseHook hook) { readResponse_ = std::move(hook); }
  uint32_t respond(const DeviceRead& read, uint32_t value) {
    return readResponse_ ? readResponse_(read, value) : value;
  }

 private:
  [[noreturn]] static void noMachine();
  [[noreturn]] void timeBoundReached();
  void build(const Board& board);
  void placeGdt(const Board& board);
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
  std::unique_ptr<Chipset> chipset_;
  std::unique_ptr<I2cControllers> i2c_;
  std::unique_ptr<MessageBus> messageBus_;
  std::unique_ptr<PmicDevices> pmic_;
  std::unique_ptr<Rtc> rtc_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<PciFunctions> pciFunctions_;
  std::unique_ptr<PeiFoundation> pei_;
  HostModule hostModule_;
  ModuleUnderTest* module_ = &hostModule_;
  uint32_t undecodedAccesses_ = 0;
  ReadResponseHook readResponse_;
  static inline Machine* current_ = nullptr;
};

}  // namespace sim
