#include "HostStop.h"

#include <execinfo.h>

#include <csignal>
#include <fstream>
#include <ostream>
#include <string_view>

#include "Outputs.h"
#include "base/Text.h"
#include "context/Context.h"
#include "emu/Symbols.h"

namespace peiboard {

namespace {

// More than the deepest stack a boot makes: main, the command, the flow, the module's
// hook with its callees and a callback of a PPI it installed, the bench's primitive.
constexpr int kDeepestStack = 128;

// The stack of the caller, innermost first, from the bench's call of the trace that
// would record the access out to main: the frames of the stop itself (this function,
// the callback, Trace::record or Trace::open that called it) and those of the C library
// beyond main are left out.
std::vector<std::string> stackAtAccess() {
  void* frames[kDeepestStack];
  int depth = backtrace(frames, kDeepestStack);
  const sim::SymbolTable& symbols = sim::hostSymbols();
  std::vector<std::string> named;
  bool inStop = true;
  for (int i = 0; i < depth; i++) {
    auto returnAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(frames[i]));
    // The call is the instruction before the return address.
    const sim::Symbol* symbol = symbols.containing(returnAddress - 1);
    std::string name = symbol != nullptr ? symbol->name : "";
    if (inStop) {
      inStop = name != "record" && name != "open";
      continue;
    }
    named.push_back(symbol != nullptr ? name + "+" + sim::lowerHex(returnAddress - symbol->address)
                                      : sim::lowerHex(returnAddress, 8));
    if (name == "main") {
      break;
    }
  }
  return named;
}

// Whether a debugger traces this process.
bool underDebugger() {
  std::ifstream status("/proc/self/status");
  constexpr std::string_view kTracer = "TracerPid:";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(kTracer)) {
      return std::stoul(line.substr(kTracer.size())) != 0;
    }
  }
  return false;
}

}  // namespace

void armHostStop(sim::Machine& machine, uint64_t number) {
  uint64_t built = machine.trace().accessCount();
  if (number <= built) {
    throw CommandError("access " + std::to_string(number) + " is the bench's own, made as it built the machine: the " +
                       "boot's first is " + std::to_string(built + 1));
  }
  machine.context().stopAtAccess(number, [] {
    if (underDebugger()) {
      std::raise(SIGTRAP);
      return;
    }
    throw HostStopReached{stackAtAccess()};
  });
}

void printCallStack(std::ostream& out, const HostStopReached& stop) {
  out << "The call stack, innermost first:\n";
  for (size_t i = 0; i < stop.callStack.size(); i++) {
    out << "  #" << i << "  " << stop.callStack[i] << '\n';
  }
}

}  // namespace peiboard
