#include "Machine.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "TracePrinting.h"
#include "devices/Chipset.h"
#include "devices/Engine.h"
#include "devices/Flash.h"
#include "devices/PciFunctions.h"
#include "devices/Rtc.h"
#include "devices/I2c.h"
#include "devices/MessageBus.h"
#include "devices/Pmic.h"
#include "pei/PeiFoundation.h"

// The section that holds the module's writable state (MODULE_GLOBAL).
extern "C" uint8_t __start_peiboard_globals[];
extern "C" uint8_t __stop_peiboard_globals[];

namespace sim {

namespace {
const char* const kUndecodedName = "(undecoded)";

// The module's writable state as its image holds it, taken before any boot changed it.
// Every module global is meant to start at zero; one that does not starts with its
// initializer, as the loader would give it.
const std::vector<uint8_t> kLoadedGlobals(__start_peiboard_globals, __stop_peiboard_globals);
}  // namespace

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Handoff: return "handoff";
    case Outcome::PowerOff: return "power-off";
    case Outcome::Reset: return "reset";
    case Outcome::Halt: return "halt";
    case Outcome::Hang: return "hang";
  }
  return "?";
}

Machine::Machine(const Board& board) : board_(board), checkpointNs_(timeLimitCheckNs()) {
  if (current_ != nullptr) {
    throw BenchError("only one machine can exist at a time");
  }
  // The devices and the PEI Foundation already act through the current machine.
  current_ = this;
  try {
    build(board_);
  } catch (...) {
    current_ = nullptr;
    throw;
  }
}

void Machine::build(const Board& board) {
  // A fresh load of the module: its writable state as the image holds it.
  std::copy(kLoadedGlobals.begin(), kLoadedGlobals.end(), __start_peiboard_globals);

  cpu_.cr0 = board.cr0;
  cpu_.cr4 = board.cr4;
  cpu_.eflags = 0x2 | (board.interruptsEnabled ? 0x200u : 0u);
  cpu_.gdtr = board.gdtr;
  cpu_.tsc = Counter(board.tscHz);
  cpu_.msrs = board.msrs;
  cpu_.cpuid = board.cpuid;

  mmio_.map(PciSpace::kWindowBase, PciSpace::kWindowSize, pci_.window());
  io_.map(PciSpace::kConfigAddressPort, 8, pci_.configPorts());

  chipset_ = std::make_unique<Chipset>(*this, board);
  pciFunctions_ = std::make_unique<PciFunctions>(*this, board);
  engine_ = std::make_unique<Engine>(*this, board);
  rtc_ = std::make_unique<Rtc>(*this, board);
  i2c_ = std::make_unique<I2cControllers>(*this, board);
  messageBus_ = std::make_unique<MessageBus>(*this, board);
  pmic_ = std::make_unique<PmicDevices>(*this, board);
  pei_ = std::make_unique<PeiFoundation>(*this, board);
  pmic_->publish(*pei_);
  for (uint32_t function : board.pciAllOnes) {
    pci_.remove(function);
  }
  generateFlash(memory_, board.flash);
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
  std::span<const uint8_t> gdt(board.gdt.data(), std::min<size_t>(board.gdt.size(), 0x100000000ull - base));
  size_t belowFlash = base < PhysicalMemory::kFlashBase ? std::min<size_t>(gdt.size(), PhysicalMemory::kFlashBase - base) : 0;
  if (belowFlash != 0) {
    memory_.fillBelowFlash(base, gdt.first(belowFlash));
  }
  if (belowFlash < gdt.size()) {
    writeFlash(memory_, base + static_cast<uint32_t>(belowFlash), gdt.subspan(belowFlash));
  }
}

Machine::~Machine() { current_ = nullptr; }

void Machine::noMachine() { throw BenchError("module code ran with no machine"); }

void Machine::timeBoundReached() {
  stop(Outcome::Hang, "virtual-time bound of " + std::to_string(board_.virtualTimeLimitNs / 1'000'000) + " ms reached");
}

void Machine::checkpoint() {
  if (shutdown_) {
    wentOnAfterShutdown("went on");
  }
  runDueEvents();
  if (clock_.now() > board_.virtualTimeLimitNs) {
    timeBoundReached();
  }
}

// The devices' events in time order across devices, each device brought to the
// moment of its next event, until none is due by now.
void Machine::runDueEvents() {
  uint64_t now = clock_.now();
  for (;;) {
    TimedDevice* earliest = nullptr;
    uint64_t earliestNs = kNoEvent;
    for (TimedDevice* device : timedDevices_) {
      uint64_t due = device->nextEventNs();
      if (due < earliestNs) {
        earliest = device;
        earliestNs = due;
      }
    }
    nextEventNs_ = earliestNs;
    checkpointNs_ = std::min(nextEventNs_, timeLimitCheckNs());
    if (earliest == nullptr || earliestNs > now) {
      return;
    }
    earliest->runUntil(earliestNs);
  }
}

void Machine::stop(Outcome outcome, std::string detail) {
  if (shutdown_ && outcome == Outcome::Halt) {
    // The processor is parked and the shutdown acts: the boot is over.
    BootStop shutdown = std::move(*shutdown_);
    shutdown_.reset();
    checkpointNs_ = std::min(nextEventNs_, timeLimitCheckNs());
    throw shutdown;
  }
  note(Space::Bench, outcomeName(outcome), detail);
  throw BootStop{outcome, std::move(detail)};
}

void Machine::startShutdown(Outcome outcome, std::string detail) {
  if (shutdown_) {
    return;  // the first one acts
  }
  if (i2c_ != nullptr) {
    i2c_->powerLost(outcomeName(outcome));
  }
  note(Space::Bench, outcomeName(outcome), detail);
  shutdown_ = BootStop{outcome, std::move(detail)};
  checkpointNs_ = 0;
}

void Machine::wentOnAfterShutdown(std::string_view what) {
  throw BenchError("the module " + std::string(what) + " after it started a " + outcomeName(shutdown_->outcome) +
                   " (" + shutdown_->detail + ") instead of parking the processor");
}

uint32_t Machine::undecoded(Space space, bool write, uint32_t address, unsigned width, uint32_t value,
                           DecodedTransfer decoded) {
  undecodedAccesses_++;
  trace_.record({clock_.now(), space, write, static_cast<uint8_t>(width), address, write ? value : widthMask(width),
                 kUndecodedName, kNoPciAddress, 0, {}, decoded});
  if (board_.strict) {
    char text[128];
    std::snprintf(text, sizeof text, "%s %s of %u bytes at 0x%08" PRIx32 " is decoded by nothing", spaceName(space),
                  write ? "write" : "read", width, address);
    throw BenchError(text);
  }
  return widthMask(width);
}

uint32_t Machine::busRead(Space space, RangeSpace& bus, uint32_t address, unsigned width) {
  AccessNote note;
  std::optional<uint32_t> value = bus.read(address, width, note);
  if (!value) {
    return undecoded(space, false, address, width, 0);
  }
  *value = respond({space, address, width, note.pci}, *value);
  trace_.record({clock_.now(), space, false, static_cast<uint8_t>(width), address, *value, note.name, note.pci, 0, {}});
  return *value;
}

void Machine::busWrite(Space space, RangeSpace& bus, uint32_t address, unsigned width, uint32_t value) {
  // The write is in the trace before its side effects act: a reset or a power-off
  // raised by the device stops the boot at this very access.
  OpenEntry write(trace_, {clock_.now(), space, true, static_cast<uint8_t>(width), address, value, nullptr,
                           kNoPciAddress, 0, {}});
  AccessNote note;
  auto annotate = [&] {
    write.entry().name = note.name;
    write.entry().pci = note.pci;
  };
  bool decoded = false;
  try {
    decoded = bus.write(address, width, value, note);
  } catch (...) {
    annotate();
    throw;
  }
  if (!decoded) {
    write.discard();
    undecoded(space, true, address, width, value);
    return;
  }
  annotate();
}

uint32_t Machine::mmioRead(uint32_t address, unsigned width) {
  spend(cost::kMmio);
  return busRead(Space::Mmio, mmio_, address, width);
}

void Machine::mmioWrite(uint32_t address, unsigned width, uint32_t value) {
  spend(cost::kMmio);
  busWrite(Space::Mmio, mmio_, address, width, value);
}

uint32_t Machine::ioRead(uint16_t port, unsigned width) {
  spend(cost::kIoPort);
  return busRead(Space::Io, io_, port, width);
}

void Machine::ioWrite(uint16_t port, unsigned width, uint32_t value) {
  spend(cost::kIoPort);
  busWrite(Space::Io, io_, port, width, value);
}

}  // namespace sim
