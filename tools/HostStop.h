// `boot --stop-at N` in the host build, where the module is compiled into this process:
// at access N of the trace, a debugger attached to the process (gdb peiboard) stops
// there with the module's frames on the stack; without one the boot ends there and the
// command prints the call stack that made the access.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "machine/Machine.h"

namespace peiboard {

// Thrown from the access the boot stopped at, through the module's frames, to the
// command: the host build's call stack at that access, innermost first, each frame
// "function+0xOFFSET" (or its address where no symbol holds it).
struct HostStopReached {
  std::vector<std::string> callStack;
};

// Arms the stop at access `number` of the machine's trace: under a debugger a SIGTRAP
// there, after which the boot goes on when the debugger continues it; otherwise
// HostStopReached. An access the bench made as it built the machine is CommandError.
void armHostStop(sim::Machine& machine, uint64_t number);

// The call stack of the stop, as the command prints it after the access.
void printCallStack(std::ostream& out, const HostStopReached& stop);

}  // namespace peiboard
