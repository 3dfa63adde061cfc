#include "machine/Machine.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "context/Context.h"
#include "devices/Chipset.h"
#include "devices/Engine.h"
#include "devices/Flash.h"
#include "devices/I2c.h"
#include "devices/MessageBus.h"
#include "devices/PciFunctions.h"
#include "devices/Pmic.h"
#include "devices/Rtc.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"

// The section that holds the module's writable state (MODULE_GLOBAL).
extern "C" uint8_t __start_peiboard_globals[];
extern "C" uint8_t __stop_peiboard_globals[];

namespace sim {

namespace {
// The module's writable state as its image holds it, taken before any boot changed it.
// Every module global is meant to start at zero; one that does not starts with its
// initializer, as the loader would give it.
const std::vector<uint8_t> kLoadedGlobals(__start_peiboard_globals, __stop_peiboard_globals);
}  // namespace

Machine::Machine(const Board& board) : context_(std::make_unique<Context>(board)) {
  context_->runModule(hostModule_);
  build(context_->board());
}

Machine::~Machine() = default;

void Machine::build(const Board& board) {
  // A fresh load of the module: its writable state as the image holds it.
  std::copy(kLoadedGlobals.begin(), kLoadedGlobals.end(), __start_peiboard_globals);

  Context& context = *context_;
  chipset_ = std::make_unique<Chipset>(context, board);
  pciFunctions_ = std::make_unique<PciFunctions>(context, board);
  engine_ = std::make_unique<Engine>(context, board);
  rtc_ = std::make_unique<Rtc>(context, board);
  i2c_ = std::make_unique<I2cControllers>(context, board, chipset_->pmc());
  messageBus_ = std::make_unique<MessageBus>(context, board, chipset_->hostBridge(), *i2c_);
  pmic_ = std::make_unique<PmicDevices>(context, board, *i2c_);
  pei_ = std::make_unique<PeiFoundation>(context, board);
  pei_->others().publishPmicOpsHob();
  for (uint32_t function : board.pciAllOnes) {
    context.pci().remove(function);
  }
  generateFlash(context.memory(), board.flash);
  placeGdt(board);
}

// The GDT the earlier stage left lies where GDTR points, at the top of the 4 GiB
// space: in flash, or in the memory below it. A GDT elsewhere has no content the
// bench provides; one that runs past 4 GiB is no GDT a processor could use.
void Machine::placeGdt(const Board& board) {
  uint32_t base = board.gdtr.Base;
  if (uint64_t{base} + board.gdtr.Limit + 1 > 0x100000000ull) {
    char text[112];
    std::snprintf(text, sizeof text, "board: the GDT at 0x%08" PRIx32 " with limit 0x%" PRIx32 " runs past 4 GiB", base,
                  uint32_t{board.gdtr.Limit});
    throw BenchError(text);
  }
  if (board.gdt.empty() || base < PhysicalMemory::kBelowFlashBase) {
    return;
  }
  PhysicalMemory& memory = context_->memory();
  std::span<const uint8_t> gdt(board.gdt.data(), std::min<size_t>(board.gdt.size(), 0x100000000ull - base));
  size_t belowFlash =
      base < PhysicalMemory::kFlashBase ? std::min<size_t>(gdt.size(), PhysicalMemory::kFlashBase - base) : 0;
  if (belowFlash != 0) {
    memory.fillBelowFlash(base, gdt.first(belowFlash));
  }
  if (belowFlash < gdt.size()) {
    writeFlash(memory, base + static_cast<uint32_t>(belowFlash), gdt.subspan(belowFlash));
  }
}

const Board& Machine::board() const { return context_->board(); }
Clock& Machine::clock() { return context_->clock(); }
Trace& Machine::trace() { return context_->trace(); }
CpuState& Machine::cpu() { return context_->cpu(); }
PhysicalMemory& Machine::memory() { return context_->memory(); }
void Machine::spend(uint64_t ns) { context_->spend(ns); }
ModuleInterface& Machine::module() { return context_->module(); }
void Machine::runModule(ModuleInterface& module) { context_->runModule(module); }

}  // namespace sim
