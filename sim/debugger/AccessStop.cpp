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

namespace {

// The deepest the frames of the guest's stack are followed.
constexpr size_t kMostFrames = 32;

}  // namespace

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

StopPrinter::StopPrinter(Machine& machine, EmulatedModule& module, const StopPoint& point)
    : machine_(machine), module_(module), point_(point) {}

void StopPrinter::stopped(DebugStopKind why) {
  if (why != DebugStopKind::Access) {
    return;
  }
  GuestProcessor& processor = module_.processor();
  std::string text = "Stopped before access " + thousands(point_.access) + ", " + processor.location() + ":\n  " +
                     formatEntry(point_.entry) + "\nThe guest's frames:\n";
  // Each frame's EBP points at the caller's EBP, with the return address above it.
  uint32_t eip = processor.reg(UC_X86_REG_EIP);
  uint32_t ebp = processor.reg(UC_X86_REG_EBP);
  for (size_t depth = 0; depth < kMostFrames; depth++) {
    std::optional<std::string> symbol = module_.symbols().describe(eip);
    text += "  #" + std::to_string(depth) + " " + hex(eip, 8) + (symbol ? " in " + *symbol : std::string()) + "\n";
    if (ebp - emu_layout::kStackBase >= emu_layout::kStackSize - 8) {
      break;
    }
    eip = processor.readWord(ebp + 4);
    ebp = processor.readWord(ebp);
    if (!module_.symbols().describe(eip)) {
      break;
    }
  }
  text += "The accesses before it:\n";
  for (const TraceEntry& entry : point_.before) {
    text += "  " + formatEntry(entry) + "\n";
  }
  throw DebugEnd(text);
}

}  // namespace sim
