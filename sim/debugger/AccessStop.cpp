#include "debugger/AccessStop.h"

#include <optional>

#include "base/Text.h"
#include "emu/EmulatedModule.h"
#include "emu/GuestLayout.h"
#include "emu/GuestProcessor.h"
#include "emu/Symbols.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "trace/TracePrinting.h"

namespace sim {

InstructionRun findInstructionRun(const Board& board, const ModuleImage& image, uint64_t access) {
  std::optional<uint32_t> address;
  {
    Machine machine(board);
    EmulatedModule module(machine, image);
    machine.trace().watchAccess(access, [&] {
      if (module.guestRunning()) {
        address = module.processor().reg(UC_X86_REG_EIP);
      }
    });
    runBoot(machine);
  }
  if (!address) {
    throw StopPointError("access " + thousands(access) +
                         " is made by the bench while the image does not run: no instruction of the image to stop at");
  }
  Machine machine(board);
  EmulatedModule module(machine, image);
  module.debug().stopAtRun(*address, UINT64_MAX);
  uint64_t run = 0;
  machine.trace().watchAccess(access, [&] { run = module.debug().runsCounted(); });
  runBoot(machine);
  return {*address, run};
}

StopPrinter::StopPrinter(EmulatedModule& module, const StopPoint& point) : module_(module), point_(point) {}

void StopPrinter::stopped(DebugStopKind why) {
  if (why != DebugStopKind::Access) {
    return;
  }
  GuestProcessor& processor = module_.processor();
  std::string text = "Stopped before access " + thousands(point_.access) + ", " + processor.location() + ":\n  " +
                     formatEntry(point_.entry) + "\nThe guest's frames:\n";
  // The calls the guest has under way, followed from the blocks it ran (the image keeps
  // no frame pointers to walk): each frame is where its call is now, EIP for the
  // innermost, the return address its callee's call pushed for the others.
  uint32_t at = processor.reg(UC_X86_REG_EIP);
  std::vector<ActiveCall> calls = module_.callsUnderWay();
  for (size_t depth = 0; depth < calls.size(); depth++) {
    std::optional<std::string> symbol = module_.symbols().describe(at);
    text += "  #" + std::to_string(depth) + " " + hex(at, 8) + " in " +
            (symbol ? *symbol : module_.frameName(calls[depth].function)) + "\n";
    at = processor.readWord(calls[depth].entryStackPointer);
  }
  throw DebugEnd(text + accessesBefore(point_));
}

}  // namespace sim
