// `--stop-at` and `--stop-on` in the emulated run: the instruction of the image that
// makes an access of the trace, found by boots of the same board and image (a boot is
// deterministic): one notes the EIP at which the access is recorded, the next how many
// times that instruction ran until then; the boot that stops then stops before that
// run of that instruction, with a hook on that one address.
#pragma once

#include <cstdint>
#include <string>

#include "board/Board.h"
#include "emu/GuestDebug.h"
#include "emu/ModuleImage.h"
#include "flow/StopPoint.h"

namespace sim {

class EmulatedModule;

struct InstructionRun {
  uint32_t address;
  uint64_t run;  // from 1
};

// The instruction run that makes the access. StopPointError where no instruction of
// the image makes it (the bench's own entries, the other modules' before the entry).
InstructionRun findInstructionRun(const Board& board, const ModuleImage& image, uint64_t access);

// Without a debugger: the stop prints where the guest is (EIP, function, the guest's
// calls under way, which the module follows: EmulatedModule::followCalls) and the
// accesses before it, and ends the boot (DebugEnd with that text).
class StopPrinter final : public DebugListener {
 public:
  StopPrinter(EmulatedModule& module, const StopPoint& point);
  void stopped(DebugStopKind why) override;
  bool interruptRequested() override { return false; }

 private:
  EmulatedModule& module_;
  const StopPoint& point_;
};

}  // namespace sim
