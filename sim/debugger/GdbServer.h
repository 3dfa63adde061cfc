// The GDB remote serial protocol over a RemoteLink, for the emulated run: gdb sees the
// image's guest as one i386 thread (registers with their target description, memory,
// software and hardware breakpoints, single step, continue, interrupt, detach, kill),
// relocates the debug file with qOffsets to where the loader placed the image, and its
// `monitor` commands read the trace (`monitor help` lists them).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emu/GuestDebug.h"
#include "trace/Trace.h"

namespace sim {

class EmulatedModule;
class Machine;
class RemoteLink;

class GdbServer final : public DebugListener {
 public:
  // `reference` is the trace of a first boot of the same board and image, which shows
  // the access about to happen (`monitor next`); null where there was none.
  GdbServer(RemoteLink& link, Machine& machine, EmulatedModule& module, const Trace* reference);

  void stopped(DebugStopKind why) override;
  bool interruptRequested() override;
  // The boot reached its outcome: the debugger hears that the guest exited.
  void bootEnded();

 private:
  // The answer to one packet; `resume` set when the guest goes on.
  std::string answer(const std::string& packet, bool& resume);
  std::string stopReply() const;
  std::string registers();
  std::string writeRegisters(const std::string& hex);
  std::string readRegister(const std::string& number);
  std::string writeRegister(const std::string& assignment);
  std::string readMemory(const std::string& request);
  std::string writeMemory(const std::string& request, bool binary);
  std::string breakpoint(const std::string& request, bool set);
  std::string targetDescription(const std::string& request);
  std::string offsets() const;
  std::string monitor(const std::string& hexCommand);
  std::string monitorText(const std::string& command);
  bool readable(uint32_t address, uint32_t size) const;
  bool writable(uint32_t address, uint32_t size) const;
  [[noreturn]] void end(const std::string& why);

  RemoteLink& link_;
  Machine& machine_;
  EmulatedModule& module_;
  const Trace* reference_;
  bool acknowledgementsEnd_ = false;  // after the reply to QStartNoAckMode
  bool greeted_ = false;              // the first stop is the one gdb asks about with "?"
  DebugStopKind lastStop_ = DebugStopKind::Entry;
  uint32_t lastStopAddress_ = 0;
  std::map<uint32_t, bool> breakpoints_;  // by address: set as a hardware one (Z1)
};

}  // namespace sim
