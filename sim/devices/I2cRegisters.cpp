/*
 * Joins a controller's PCI configuration space, its memory-mapped registers and the wire that
 * carries its bytes. Configuration writes and visibility changes go through remap(), which decides
 * what answers in memory space. Each register access first syncs the controller, then reads values
 * computed from the wire's state or passes commands to it. Side effects of reading, such as
 * popping a byte, happen in read() after the value has been taken.
 */
#include "devices/I2cRegisters.h"

#include "base/Text.h"
#include "context/Context.h"

namespace sim {

namespace {

constexpr uint64_t kEnableSettleNs = 1000;

const char* const kHiddenName = "(function absent)";
const char* const kUnclaimedName = "(unclaimed: master abort)";

// True when the access overlaps the four bytes of reg: two bytes at reg + 2 touch it, two bytes at
// reg + 4 do not.
bool touches(uint32_t offset, unsigned width, uint32_t reg) { return offset < reg + 4 && reg < offset + width; }

std::string busLabel(uint8_t function) { return function == 0 ? "function 0" : "bus " + std::to_string(function - 1); }

// The trace's name of the function's register block: I2C0..I2C4, I2C_FN0.
std::string blockName(uint8_t function) { return function == 0 ? "I2C_FN0" : "I2C" + std::to_string(function - 1); }

}  // namespace

// --- Configuration space and the unclaimed home range ---------------------------

std::optional<uint32_t> I2cController::ConfigSpace::read(uint32_t offset, unsigned width, AccessNote& note) {
  // A hidden function still answers, with all ones for the access width, and write() accepts and
  // discards the value, so neither counts as undecoded.
  if (!visible) {
    note.name = kHiddenName;
    return widthMask(width);
  }
  return RegisterBlock::read(offset, width, note);
}

bool I2cController::ConfigSpace::write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) {
  if (!visible) {
    note.name = kHiddenName;
    return true;
  }
  return RegisterBlock::write(offset, width, value, note);
}

std::optional<uint32_t> I2cController::Unclaimed::read(uint32_t, unsigned width, AccessNote& note) {
  note.name = kUnclaimedName;
  return widthMask(width);
}

bool I2cController::Unclaimed::write(uint32_t, unsigned, uint32_t, AccessNote& note) {
  note.name = kUnclaimedName;
  return true;
}

// --- The controller function ---------------------------------------------------------

I2cController::I2cController(Context& context, uint8_t function, const I2cFunctionState& state,
                             std::vector<I2cBoardFault> faults)
    : context_(context),
      function_(function),
      present_(state.present),
      config_(blockName(function) + "_CFG", 0x1000),
      registers_(blockName(function), i2c::kBlockSize),
      faults_(state, std::move(faults)),
      wire_(context, static_cast<uint8_t>(function - 1), busLabel(function), registers_, faults_) {
  // The rows give the reset values; the board gives what the earlier stage left.
  for (const RegisterSpec& row : i2c::kConfigRegisters) {
    config_.add(row);
  }
  config_.set(i2c::PCI_DEVICE_ID, i2c::kDeviceIdBase + function);
  // The masks keep board values to the bits the registers can hold.
  config_.set(i2c::PCI_COMMAND, state.command & i2c::kCommandWritable);
  config_.set(i2c::PCI_BAR0, state.bar0 & i2c::kBarAddress);
  config_.set(i2c::PCI_BAR1, state.bar1 & i2c::kBarAddress);
  // The command register and BAR0 are the two inputs remap() reads from configuration space, so
  // BAR1 needs no hook.
  config_.onWrite(i2c::PCI_COMMAND, [this](const RegisterWrite&) { remap(); });
  config_.onWrite(i2c::PCI_BAR0, [this](const RegisterWrite&) { remap(); });
  context.pci().add(0, 24, function, config_);

  for (const RegisterSpec& row : i2c::kControllerRegisters) {
    registers_.add(row);
  }
  // A controller left running by the earlier stage starts with ENABLE set. The write hook is
  // installed further down, so this does not count as a switch and starts no settling time.
  if (state.enabled) {
    registers_.set(i2c::CONTROL, i2c::kControlFastMaster);
    registers_.set(i2c::ENABLE, 1);
  }
  // Supplies the oldest received byte but leaves its removal to read(). An empty FIFO raises a
  // BenchError instead of returning an invented value.
  registers_.liveValue(i2c::DATA_COMMAND, [this] {
    std::optional<uint8_t> byte = wire_.received();
    if (!byte) {
      throw BenchError(wire_.label() +
                       ": DATA_COMMAND read with the receive FIFO empty, which this model does not define");
    }
    return uint32_t{*byte};
  });
  registers_.liveValue(i2c::RAW_INTR_STATUS, [this] { return wire_.abortLatched() ? i2c::kRawTxAbort : 0u; });
  registers_.liveValue(i2c::CLEAR_TX_ABORT, [this] { return wire_.abortLatched() ? 1u : 0u; });
  registers_.liveValue(i2c::STATUS, [this] { return status(); });
  registers_.liveValue(i2c::ENABLE_STATUS, [this] { return enableStatus(); });
  registers_.onWrite(i2c::DATA_COMMAND, [this](const RegisterWrite& w) { queue(w); });
  registers_.onWrite(i2c::ENABLE, [this](const RegisterWrite& w) { switchEnable(w); });

  config_.visible = state.present;
  // Maps the block or the unclaimed range for the starting state, since no configuration write has
  // triggered it yet.
  remap();
  context.addTimedDevice(wire_);
}

void I2cController::setVisible(bool visible) {
  config_.visible = visible;
  remap();
}

// The block decodes at BAR0 while the function is visible with memory space on; the
// home range answers as unclaimed whenever the block is not there.
void I2cController::remap() {
  RangeSpace& mmio = context_.mmio();
  // Both ranges are removed before either is mapped, so a moved BAR0 leaves no stale mapping at
  // its old address.
  mmio.unmap(*this);
  mmio.unmap(unclaimed_);
  uint32_t base = config_.get(i2c::PCI_BAR0) & i2c::kBarAddress;
  bool decodes = config_.visible && (config_.get(i2c::PCI_COMMAND) & i2c::kPciMemorySpace) != 0;
  if (decodes) {
    mmio.map(base, i2c::kBlockSize, *this);
  }
  // With BAR0 moved elsewhere, the block answers there and the home range reads as unclaimed. With
  // BAR0 at home and decoding on, the unclaimed range must stay out or it would overlap the block.
  if (!decodes || base != i2c::homeAddress(function_)) {
    mmio.map(i2c::homeAddress(function_), i2c::kBlockSize, unclaimed_);
  }
}

bool I2cController::enabled() const { return (registers_.get(i2c::ENABLE) & 1) != 0; }

// With the bus idle and both FIFOs empty, the result is transmit-not-full plus transmit-empty. A
// partly filled transmit FIFO gives not-full alone, and a full one neither.
uint32_t I2cController::status() const {
  uint32_t value = 0;
  if (wire_.masterActive()) {
    value |= i2c::kStatusActivity | i2c::kStatusMasterActivity;
  }
  if (wire_.transmitLevel() < i2c::kFifoDepth) {
    value |= i2c::kStatusTxNotFull;
  }
  if (wire_.transmitLevel() == 0) {
    value |= i2c::kStatusTxEmpty;
  }
  if (wire_.receiveLevel() != 0) {
    value |= i2c::kStatusRxNotEmpty;
  }
  if (wire_.receiveLevel() == i2c::kFifoDepth) {
    value |= i2c::kStatusRxFull;
  }
  return value;
}

// Until it settles, the enable status still shows the state before the last switch.
uint32_t I2cController::enableStatus() const {
  if (std::optional<uint32_t> stuck = faults_.stuckEnableStatus()) {
    return *stuck;
  }
  bool settled = context_.clock().now() >= enableSettlesAt_;
  // ENABLE switched on at 5000 ns reads 0 here up to 5999 ns and 1 from 6000 ns. Inverting the
  // current state gives the old one because switchEnable() restarts the settling time for real
  // changes alone.
  bool shown = settled ? enabled() : !enabled();
  return shown ? 1u : 0u;
}

// --- Register accesses --------------------------------------------------------------

std::optional<uint32_t> I2cController::read(uint32_t offset, unsigned width, AccessNote& note) {
  // Runs the wire up to the current time, so FIFO levels and the abort latch are current before
  // they are read.
  sync();
  std::optional<uint32_t> value = registers_.read(offset, width, note);
  if (!value) {
    return value;
  }
  // The pop follows the register read, which needs the byte still in the FIFO.
  if (offset == i2c::DATA_COMMAND) {
    wire_.popReceived();
  }
  // Cleared after the read, so the reader still sees 1 if an abort was latched.
  if (touches(offset, width, i2c::CLEAR_TX_ABORT)) {
    wire_.clearAbort();
  }
  return value;
}

bool I2cController::write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) {
  // Bytes due before this write must be carried under the old register values.
  sync();
  return registers_.write(offset, width, value, note);
}

void I2cController::queue(const RegisterWrite& w) {
  // A write that covers just the upper bytes would have command bits but no defined data byte.
  if ((w.byteMask & 0xFF) == 0) {
    throw BenchError(wire_.label() + ": DATA_COMMAND written without its data byte, which this model does not define");
  }
  I2cCommand command{static_cast<uint8_t>(w.written), (w.written & i2c::kCommandRead) != 0,
                     (w.written & i2c::kCommandStop) != 0, (w.written & i2c::kCommandRestart) != 0};
  // While the controller is off, the command is reported to the wire as dropped and does not enter
  // the transmit FIFO.
  if (!enabled()) {
    wire_.drop(command, "controller disabled");
    return;
  }
  wire_.queue(command);
}

// Switching off flushes both FIFOs. The driver switches a controller off only once
// the bus is idle; what the hardware does to a transfer under way is not modelled.
void I2cController::switchEnable(const RegisterWrite& w) {
  bool on = (w.after & 1) != 0;
  // Rewriting the same state must do nothing: a fresh settling time would make enableStatus() show
  // the opposite state for 1000 ns.
  if (on == ((w.before & 1) != 0)) {
    return;
  }
  if (!on) {
    // The check precedes the flush, so a transfer under way raises an error with its FIFOs intact.
    if (wire_.masterActive()) {
      throw BenchError(wire_.label() + ": controller disabled during a transfer, which this model does not define");
    }
    wire_.flush();
  }
  enableSettlesAt_ = context_.clock().now() + kEnableSettleNs;
}

bool I2cController::otherMasterHolds() const { return faults_.otherMasterHolds(context_.clock().now()); }

}  // namespace sim
