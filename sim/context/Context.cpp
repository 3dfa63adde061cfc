/*
 * Carries a module's memory-mapped and port accesses to the bus ranges, charging their time and
 * recording them in the trace; an address nothing decodes ends in undecoded(). checkpoint() runs
 * the due device events and then enforces the time bound. stop() ends a boot by throwing BootStop.
 * A shutdown takes two steps: startShutdown() stores its outcome, and a later Halt through stop()
 * throws it.
 */
#include "context/Context.h"

#include <cinttypes>
#include <cstdio>

#include "trace/TracePrinting.h"

namespace sim {

const char* const kUndecodedName = "(undecoded)";

Context::Context(const Board& board) : board_(board), checkpointNs_(timeLimitCheckNs()) {
  if (current_ != nullptr) {
    // Thrown before current_ is set: a constructor that throws runs no destructor, so the live
    // machine stays current.
    throw BenchError("only one machine can exist at a time");
  }
  // The devices and the PEI Foundation act through the current context as they are built.
  current_ = this;

  cpu_.cr0 = board.cr0;
  cpu_.cr4 = board.cr4;
  // Bit 1 of EFLAGS always reads as set on x86 and 0x200 is the interrupt flag, so a board with
  // interrupts enabled starts at 0x202.
  cpu_.eflags = 0x2 | (board.interruptsEnabled ? 0x200u : 0u);
  cpu_.gdtr = board.gdtr;
  cpu_.tsc = Counter(board.tscHz);
  cpu_.msrs = board.msrs;
  cpu_.cpuid = board.cpuid;

  mmio_.map(PciSpace::kWindowBase, PciSpace::kWindowSize, pci_.window());
  io_.map(PciSpace::kConfigAddressPort, 8, pci_.configPorts());
}

Context::~Context() { current_ = nullptr; }

void Context::noMachine() { throw BenchError("module code ran with no machine"); }

void Context::timeBoundReached() {
  stop(Outcome::Hang, "virtual-time bound of " + std::to_string(board_.virtualTimeLimitNs / 1'000'000) + " ms reached");
}

void Context::checkpoint() {
  if (shutdown_) {
    wentOnAfterShutdown("went on");
  }
  runDueEvents();
  // Events due by now have acted before the bound is tested, and a clock exactly at the bound
  // still passes.
  if (clock_.now() > board_.virtualTimeLimitNs) {
    timeBoundReached();
  }
}

// The devices' events in time order across devices, each device brought to the
// moment of its next event, until none is due by now.
void Context::runDueEvents() {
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
    // Every event is followed by a new scan, since it may bring another: with now at 10 and events
    // at 5 and 8, the passes run to 5, to 8, then return. The device must move its next event on,
    // or the loop never ends.
    earliest->runUntil(earliestNs);
  }
}

void Context::stop(Outcome outcome, std::string detail) {
  // Only a Halt completes a pending shutdown, and the stored outcome is thrown in its place;
  // startShutdown() has already noted it, so it isn't noted again.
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

void Context::startShutdown(Outcome outcome, std::string detail) {
  if (shutdown_) {
    return;  // the first one acts
  }
  if (powerLoss_) {
    powerLoss_(outcomeName(outcome));
  }
  note(Space::Bench, outcomeName(outcome), detail);
  shutdown_ = BootStop{outcome, std::move(detail)};
  // Zero is no later than any clock reading, so the checkpoint is due at once and can catch a
  // module that runs on.
  checkpointNs_ = 0;
}

void Context::wentOnAfterShutdown(std::string_view what) {
  throw BenchError("the module " + std::string(what) + " after it started a " + outcomeName(shutdown_->outcome) + " (" +
                   shutdown_->detail + ") instead of parking the processor");
}

uint32_t Context::undecoded(Space space, bool write, uint32_t address, unsigned width, uint32_t value,
                            DecodedTransfer decoded) {
  undecodedAccesses_++;
  // Recorded before the strict check, so the access that ends a strict boot is in the trace; a
  // read's entry holds the same mask that is returned.
  trace_.record({clock_.now(),
                 space,
                 write,
                 static_cast<uint8_t>(width),
                 address,
                 write ? value : widthMask(width),
                 kUndecodedName,
                 kNoPciAddress,
                 0,
                 {},
                 decoded});
  if (board_.strict) {
    char text[128];
    std::snprintf(text, sizeof text, "%s %s of %u bytes at 0x%08" PRIx32 " is decoded by nothing", spaceName(space),
                  write ? "write" : "read", width, address);
    throw BenchError(text);
  }
  return widthMask(width);
}

uint32_t Context::busRead(Space space, RangeSpace& bus, uint32_t address, unsigned width) {
  AccessNote note;
  std::optional<uint32_t> value = bus.read(address, width, note);
  if (!value) {
    return undecoded(space, false, address, width, 0);
  }
  *value = respond({space, address, width, note.pci}, *value);
  trace_.record({clock_.now(), space, false, static_cast<uint8_t>(width), address, *value, note.name, note.pci, 0, {}});
  return *value;
}

void Context::busWrite(Space space, RangeSpace& bus, uint32_t address, unsigned width, uint32_t value) {
  // The write is in the trace before its side effects act: a reset or a power-off
  // raised by the device stops the boot at this very access.
  OpenEntry write(
      trace_, {clock_.now(), space, true, static_cast<uint8_t>(width), address, value, nullptr, kNoPciAddress, 0, {}});
  AccessNote note;
  auto annotate = [&] {
    write.entry().name = note.name;
    write.entry().pci = note.pci;
  };
  bool decoded = false;
  try {
    decoded = bus.write(address, width, value, note);
  } catch (...) {
    // Without this the write that stopped the boot would stay in the trace with no name.
    annotate();
    throw;
  }
  if (!decoded) {
    // undecoded() records its own entry, so keeping this one would show the write twice.
    write.discard();
    undecoded(space, true, address, width, value);
    return;
  }
  annotate();
}

uint32_t Context::mmioRead(uint32_t address, unsigned width) {
  // Charged before the access, so the time recorded for it includes its own cost.
  spend(cost::kMmio);
  return busRead(Space::Mmio, mmio_, address, width);
}

void Context::mmioWrite(uint32_t address, unsigned width, uint32_t value) {
  spend(cost::kMmio);
  busWrite(Space::Mmio, mmio_, address, width, value);
}

uint32_t Context::ioRead(uint16_t port, unsigned width) {
  spend(cost::kIoPort);
  return busRead(Space::Io, io_, port, width);
}

void Context::ioWrite(uint16_t port, unsigned width, uint32_t value) {
  spend(cost::kIoPort);
  busWrite(Space::Io, io_, port, width, value);
}

}  // namespace sim
