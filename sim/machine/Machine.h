// One simulated board for one boot, assembled from a board description: the context the
// devices and the PEI Foundation see (clock, trace, processor, memory, address spaces),
// the device models, the Foundation and the module the boot runs. One machine exists in
// a process at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "base/Clock.h"
#include "board/Board.h"
#include "cpu/Cpu.h"
#include "machine/HostModule.h"
#include "trace/Trace.h"

namespace sim {

class Context;
class PhysicalMemory;
class Chipset;
class Engine;
class PciFunctions;
class Rtc;
class I2cControllers;
class MessageBus;
class PmicDevices;
class PeiFoundation;

class Machine {
 public:
  explicit Machine(const Board& board);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // What the devices see; the accessors below are its parts the bench's users reach most.
  Context& context() { return *context_; }
  const Board& board() const;
  Clock& clock();
  Trace& trace();
  CpuState& cpu();
  PhysicalMemory& memory();
  // Spends virtual time, as a device does (context().spend()).
  void spend(uint64_t ns);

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
  ModuleInterface& module();
  void runModule(ModuleInterface& module);

 private:
  void build(const Board& board);
  void placeGdt(const Board& board);

  std::unique_ptr<Context> context_;
  std::unique_ptr<Chipset> chipset_;
  std::unique_ptr<I2cControllers> i2c_;
  std::unique_ptr<MessageBus> messageBus_;
  std::unique_ptr<PmicDevices> pmic_;
  std::unique_ptr<Rtc> rtc_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<PciFunctions> pciFunctions_;
  std::unique_ptr<PeiFoundation> pei_;
  HostModule hostModule_;
};

}  // namespace sim
