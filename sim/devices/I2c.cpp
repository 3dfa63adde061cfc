#include "devices/I2c.h"

#include <cstdio>
#include <limits>

#include "base/Text.h"
#include "context/Context.h"
#include "devices/Chipset.h"

namespace sim {

namespace {

constexpr uint16_t kDeviceIdBase = 0x0B40;     // + function
constexpr uint32_t kBarMask = 0xFFFFF000;      // 4 KiB memory BARs
constexpr uint32_t kCommandWritable = 0x0006;  // memory space, bus master
constexpr uint32_t kFunctionDisableBus0Bit = 25;

constexpr uint32_t kControlReset = 0x63;  // master, standard speed, restarts, slave disabled
constexpr uint32_t kControlSpeedShift = 1;
constexpr uint32_t kControlSpeedMask = 0x3;
constexpr uint32_t kSpeedStandard = 1;
constexpr uint32_t kAddressMask10 = 0x3FF;
constexpr uint32_t kAddressMask7 = 0x7F;

constexpr uint64_t kControllerClockNs = 10;  // 100 MHz
constexpr uint64_t kEnableSettleNs = 1000;
constexpr uint64_t kConditionBits = 1;  // START, RESTART or STOP
constexpr uint64_t kByteBits = 9;       // eight data bits and the acknowledge
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

const char* const kHiddenName = "(function absent)";
const char* const kUnclaimedName = "(unclaimed: master abort)";
const char* const kNoDeviceName = "(no device)";
const char* const kBusEventName = "i2c bus";

bool touches(uint32_t offset, unsigned width, uint32_t reg) { return offset < reg + 4 && reg < offset + width; }

}  // namespace

// --- The fault layer -------------------------------------------------------------

// The next byte after those the bus has carried up to now.
uint32_t I2cTarget::fromNow() {
  bus_.sync();
  return bytes_ + 1;
}

void I2cTarget::stopAcknowledging(std::optional<uint32_t> fromByte) {
  stopAcknowledgingFrom_ = fromByte ? *fromByte : fromNow();
}

void I2cTarget::holdClockLow(std::optional<uint32_t> fromByte) { holdClockFrom_ = fromByte ? *fromByte : fromNow(); }

void I2cTarget::apply(const I2cBoardFault& fault) {
  if (fault.stopAcknowledgingFrom) {
    stopAcknowledging(fault.stopAcknowledgingFrom);
  }
  if (fault.holdClockFrom) {
    holdClockLow(fault.holdClockFrom);
  }
}

I2cTarget::Response I2cTarget::respond() {
  bytes_++;
  if (holdClockFrom_ && bytes_ >= *holdClockFrom_) {
    return Response::HoldClock;
  }
  if (stopAcknowledgingFrom_ && bytes_ >= *stopAcknowledgingFrom_) {
    return Response::NoAcknowledge;
  }
  return Response::Acknowledge;
}

// --- Configuration space and the unclaimed home range ---------------------------

std::optional<uint32_t> I2cController::ConfigSpace::read(uint32_t offset, unsigned width, AccessNote& note) {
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

// --- The controller ---------------------------------------------------------------

I2cController::I2cController(Context& context, uint8_t function, const I2cFunctionState& state,
                             std::vector<I2cBoardFault> faults)
    : context_(context),
      function_(function),
      traceBus_(static_cast<uint8_t>(function - 1)),
      label_(function == 0 ? "function 0" : "bus " + std::to_string(function - 1)),
      present_(state.present),
      config_(function == 0 ? "I2C_FN0_CFG" : "I2C" + std::to_string(function - 1) + "_CFG", 0x1000),
      registers_(function == 0 ? "I2C_FN0" : "I2C" + std::to_string(function - 1), i2c::kBlockSize),
      unattachedFaults_(std::move(faults)) {
  config_.add({i2c::PCI_ID, 2, "VID", kSocVendorId, 0});
  config_.add({i2c::PCI_ID + 2, 2, "DID", static_cast<uint32_t>(kDeviceIdBase + function), 0});
  config_.add({i2c::PCI_COMMAND, 2, "CMD", state.command & kCommandWritable, kCommandWritable});
  config_.add({i2c::PCI_COMMAND + 2, 2, "STS", 0, 0});
  config_.add({i2c::PCI_BAR0, 4, "BAR0", state.bar0 & kBarMask, kBarMask});
  config_.add({i2c::PCI_BAR1, 4, "BAR1", state.bar1 & kBarMask, kBarMask});
  config_.onWrite(i2c::PCI_COMMAND, [this](const RegisterWrite&) { remap(); });
  config_.onWrite(i2c::PCI_BAR0, [this](const RegisterWrite&) { remap(); });
  context.pci().add(0, 24, function, config_);

  // Reset values are this controller's own; the counts give 100 and 400 kHz.
  registers_.add({i2c::CONTROL, 4, "CONTROL", state.enabled ? i2c::kControlFastMaster : kControlReset, 0x7F});
  registers_.add({i2c::TARGET_ADDRESS, 4, "TARGET_ADDRESS", 0, kAddressMask10 | i2c::kTargetTenBit});
  registers_.add({i2c::DATA_COMMAND, 4, "DATA_COMMAND", 0, 0});
  registers_.add({i2c::STD_CLOCK_HIGH, 4, "STD_CLOCK_HIGH", 500, 0xFFFF});
  registers_.add({i2c::STD_CLOCK_LOW, 4, "STD_CLOCK_LOW", 500, 0xFFFF});
  registers_.add({i2c::FAST_CLOCK_HIGH, 4, "FAST_CLOCK_HIGH", 125, 0xFFFF});
  registers_.add({i2c::FAST_CLOCK_LOW, 4, "FAST_CLOCK_LOW", 125, 0xFFFF});
  registers_.add({i2c::INTR_MASK, 4, "INTR_MASK", 0xFFF, 0xFFF});
  registers_.add({i2c::RAW_INTR_STATUS, 4, "RAW_INTR_STATUS", 0, 0});
  registers_.add({i2c::RX_THRESHOLD, 4, "RX_THRESHOLD", 0, 0xFF});
  registers_.add({i2c::TX_THRESHOLD, 4, "TX_THRESHOLD", 0, 0xFF});
  registers_.add({i2c::CLEAR_TX_ABORT, 4, "CLEAR_TX_ABORT", 0, 0});
  registers_.add({i2c::ENABLE, 4, "ENABLE", state.enabled ? 1u : 0u, 0x1});
  registers_.add({i2c::STATUS, 4, "STATUS", 0, 0});
  registers_.add({i2c::SDA_HOLD, 4, "SDA_HOLD", 1, 0xFFFFFF});
  registers_.add({i2c::ENABLE_STATUS, 4, "ENABLE_STATUS", 0, 0});
  registers_.add({i2c::PRIVATE_800, 4, "PRIVATE_800", 0});
  registers_.add({i2c::PRIVATE_804, 4, "PRIVATE_804", 0});

  registers_.liveValue(i2c::DATA_COMMAND, [this] {
    if (rx_.empty()) {
      throw BenchError(label_ + ": DATA_COMMAND read with the receive FIFO empty, which this model does not define");
    }
    return uint32_t{rx_.front()};
  });
  registers_.liveValue(i2c::RAW_INTR_STATUS, [this] { return abort_ ? i2c::kRawTxAbort : 0u; });
  registers_.liveValue(i2c::CLEAR_TX_ABORT, [this] { return abort_ ? 1u : 0u; });
  registers_.liveValue(i2c::STATUS, [this] { return status(); });
  registers_.liveValue(i2c::ENABLE_STATUS, [this, stuck = state.enableStatusStuck, powerOn = state.enabled] {
    if (stuck) {
      return powerOn ? 1u : 0u;
    }
    bool settled = context_.clock().now() >= enableSettlesAt_;
    bool shown = settled ? enabled() : !enabled();
    return shown ? 1u : 0u;
  });
  registers_.onWrite(i2c::DATA_COMMAND, [this](const RegisterWrite& w) { queue(w); });
  registers_.onWrite(i2c::ENABLE, [this](const RegisterWrite& w) { switchEnable(w); });

  config_.visible = state.present;
  remap();
}

void I2cController::setVisible(bool visible) {
  config_.visible = visible;
  remap();
}

// The block decodes at BAR0 while the function is visible with memory space on; the
// home range answers as unclaimed whenever the block is not there.
void I2cController::remap() {
  RangeSpace& mmio = context_.mmio();
  mmio.unmap(*this);
  mmio.unmap(unclaimed_);
  uint32_t base = config_.get(i2c::PCI_BAR0) & kBarMask;
  bool decodes = config_.visible && (config_.get(i2c::PCI_COMMAND) & i2c::kPciMemorySpace) != 0;
  if (decodes) {
    mmio.map(base, i2c::kBlockSize, *this);
  }
  if (!decodes || base != i2c::homeAddress(function_)) {
    mmio.map(i2c::homeAddress(function_), i2c::kBlockSize, unclaimed_);
  }
}

I2cTarget& I2cController::attach(uint8_t address, I2cDevice& device) {
  auto [at, added] = targets_.try_emplace(address, *this, device);
  if (!added) {
    throw BenchError(label_ + ": two devices at address " + lowerHex(address, 2));
  }
  I2cTarget& attached = at->second;
  std::erase_if(unattachedFaults_, [&](const I2cBoardFault& fault) {
    if (fault.address != address) {
      return false;
    }
    attached.apply(fault);
    return true;
  });
  return attached;
}

I2cTarget* I2cController::target(uint8_t address) {
  auto at = targets_.find(address);
  return at == targets_.end() ? nullptr : &at->second;
}

bool I2cController::enabled() const { return (registers_.get(i2c::ENABLE) & 1) != 0; }

uint32_t I2cController::status() const {
  uint32_t value = 0;
  if (masterActive()) {
    value |= i2c::kStatusActivity | i2c::kStatusMasterActivity;
  }
  if (tx_.size() < i2c::kFifoDepth) {
    value |= i2c::kStatusTxNotFull;
  }
  if (tx_.empty()) {
    value |= i2c::kStatusTxEmpty;
  }
  if (!rx_.empty()) {
    value |= i2c::kStatusRxNotEmpty;
  }
  if (rx_.size() == i2c::kFifoDepth) {
    value |= i2c::kStatusRxFull;
  }
  return value;
}

// No high-speed mode is built in: every speed but standard runs at fast speed.
uint64_t I2cController::bitNs() const {
  bool standard = ((registers_.get(i2c::CONTROL) >> kControlSpeedShift) & kControlSpeedMask) == kSpeedStandard;
  uint32_t high = registers_.get(standard ? i2c::STD_CLOCK_HIGH : i2c::FAST_CLOCK_HIGH);
  uint32_t low = registers_.get(standard ? i2c::STD_CLOCK_LOW : i2c::FAST_CLOCK_LOW);
  return (uint64_t{high} + low) * kControllerClockNs;
}

// A bench note at the time the bus got there, which may lie before the access that
// brought the model up to date.
void I2cController::event(uint64_t t, const std::string& text) {
  context_.trace().record({t, Space::Bench, false, 0, 0, 0, kBusEventName, kNoPciAddress, 0, label_ + ": " + text});
}

uint32_t I2cController::traceAddress(uint8_t reg) const {
  return i2cTraceAddress(traceBus_, transfer_ ? transfer_->address : 0, reg);
}

I2cTransfer I2cController::transferFields(bool acknowledged) const {
  return {traceBus_, transfer_ ? transfer_->address : uint16_t{0}, acknowledged};
}

// --- Register accesses --------------------------------------------------------------

std::optional<uint32_t> I2cController::read(uint32_t offset, unsigned width, AccessNote& note) {
  sync();
  std::optional<uint32_t> value = registers_.read(offset, width, note);
  if (!value) {
    return value;
  }
  if (offset == i2c::DATA_COMMAND) {
    rx_.pop_front();
  }
  if (touches(offset, width, i2c::CLEAR_TX_ABORT)) {
    abort_ = false;
  }
  return value;
}

bool I2cController::write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) {
  sync();
  return registers_.write(offset, width, value, note);
}

void I2cController::queue(const RegisterWrite& w) {
  if ((w.byteMask & 0xFF) == 0) {
    throw BenchError(label_ + ": DATA_COMMAND written without its data byte, which this model does not define");
  }
  Command command{static_cast<uint8_t>(w.written), (w.written & i2c::kCommandRead) != 0,
                  (w.written & i2c::kCommandStop) != 0, (w.written & i2c::kCommandRestart) != 0};
  const char* dropped = !enabled()                      ? "controller disabled"
                        : abort_                        ? "transmit abort latched"
                        : tx_.size() == i2c::kFifoDepth ? "transmit FIFO full"
                                                        : nullptr;
  if (dropped != nullptr) {
    event(context_.clock().now(), "command " + lowerHex(w.written & 0x7FF, 2) + " dropped: " + dropped);
    return;
  }
  if (current_) {
    tx_.push_back(command);
  } else {
    begin(command, context_.clock().now());
    scheduleNext();
  }
}

// Switching off flushes both FIFOs. The driver switches a controller off only once
// the bus is idle; what the hardware does to a transfer under way is not modelled.
void I2cController::switchEnable(const RegisterWrite& w) {
  bool on = (w.after & 1) != 0;
  if (on == ((w.before & 1) != 0)) {
    return;
  }
  if (!on) {
    if (masterActive()) {
      throw BenchError(label_ + ": controller disabled during a transfer, which this model does not define");
    }
    tx_.clear();
    rx_.clear();
  }
  enableSettlesAt_ = context_.clock().now() + kEnableSettleNs;
}

// --- The bus ------------------------------------------------------------------------

void I2cController::sync() { runUntil(context_.clock().now()); }

void I2cController::runUntil(uint64_t until) {
  while (current_ && current_->endsAt <= until) {
    uint64_t t = current_->endsAt;
    complete(t);
    if (!current_ && !tx_.empty()) {
      Command next = tx_.front();
      tx_.pop_front();
      begin(next, t);
    }
  }
  scheduleNext();
}

// A clock held low never ends: no event.
void I2cController::scheduleNext() {
  if (current_ && current_->endsAt != kNever) {
    context_.wakeAt(current_->endsAt);
  }
}

void I2cController::otherMasterTakes(uint64_t untilNs) {
  uint64_t now = context_.clock().now();
  if (transfer_) {
    collision(now, "the other master took the bus while the host's transfer to addr " + lowerHex(transfer_->address, 2) +
                       " was on the wire (\"" + transfer_->frame + "\" so far)");
  }
  otherMasterUntilNs_ = untilNs;
  event(now, "the other master holds the bus until " + microseconds(untilNs));
}

void I2cController::collision(uint64_t t, const std::string& what) {
  throw BenchError(label_ + ": collision at " + microseconds(t) + ": " + what);
}

void I2cController::powerLost(const char* outcome) {
  std::string lost;
  auto add = [&](const std::string& what) { lost += (lost.empty() ? "" : ", ") + what; };
  if (transfer_) {
    char text[32];
    std::snprintf(text, sizeof text, "addr 0x%02x", transfer_->address);
    add("the transfer to " + std::string(text) + " cut off after \"" + transfer_->frame + "\"");
  }
  if (!tx_.empty()) {
    add(std::to_string(tx_.size()) + " queued command" + (tx_.size() == 1 ? "" : "s"));
  }
  if (!rx_.empty()) {
    add(std::to_string(rx_.size()) + " received byte" + (rx_.size() == 1 ? "" : "s") + " not read");
  }
  if (lost.empty()) {
    return;
  }
  event(context_.clock().now(), std::string("lost at the ") + outcome + ": " + lost);
  tx_.clear();
  rx_.clear();
  current_.reset();
  transfer_.reset();
}

// A command opens the transfer with START, or restarts it, when asked to or when it
// turns the direction; the target address register is read at that moment.
void I2cController::begin(const Command& command, uint64_t t) {
  if (transfer_ && !command.restart && command.read == transfer_->reading) {
    current_ = InFlight{command, Phase::Data, t + kByteBits * bitNs()};
    return;
  }
  if (!transfer_) {
    if (t < otherMasterUntilNs_) {
      collision(t, "the host's controller started a transfer to addr " +
                       lowerHex(registers_.get(i2c::TARGET_ADDRESS) & kAddressMask7, 2) +
                       " while the other master holds the bus until " + microseconds(otherMasterUntilNs_));
    }
    transfer_ = Transfer{};
    transfer_->frame = "S";
  } else {
    transfer_->frame += " Sr";
  }
  uint32_t target = registers_.get(i2c::TARGET_ADDRESS);
  transfer_->tenBit = (target & i2c::kTargetTenBit) != 0;
  transfer_->address = static_cast<uint16_t>(target & (transfer_->tenBit ? kAddressMask10 : kAddressMask7));
  transfer_->reading = command.read;
  char text[24];
  std::snprintf(text, sizeof text, transfer_->tenBit ? " %03x(10-bit)+%c" : " %02x+%c", transfer_->address,
                command.read ? 'R' : 'W');
  transfer_->frame += text;
  current_ = InFlight{command, Phase::Address, t + (kConditionBits + kByteBits) * bitNs()};
}

// The phase in flight has ended at t.
void I2cController::complete(uint64_t t) {
  switch (current_->phase) {
    case Phase::Address:
      completeAddress(t);
      return;
    case Phase::Data:
      if (transfer_->reading) {
        readByte(t);
      } else if (!writeByte(t)) {
        return;
      }
      if (current_->command.stop) {
        current_->phase = Phase::Stop;
        current_->endsAt = t + kConditionBits * bitNs();
      } else {
        current_.reset();  // the master holds the bus until the next command
      }
      return;
    case Phase::Stop:
      transfer_->frame += " P";
      record(t);
      transfer_.reset();
      current_.reset();
      return;
  }
}

// Only 7-bit devices exist: a 10-bit address is acknowledged by nobody.
void I2cController::completeAddress(uint64_t t) {
  I2cTarget* target = transfer_->tenBit ? nullptr : addressed(transfer_->address);
  transfer_->target = target;
  I2cTarget::Response response = target != nullptr ? target->respond() : I2cTarget::Response::NoAcknowledge;
  if (response == I2cTarget::Response::HoldClock) {
    holdClock(t);
    return;
  }
  if (response == I2cTarget::Response::NoAcknowledge) {
    notAcknowledged(t);
    return;
  }
  transfer_->frame += " A";
  transfer_->pointerPending = !transfer_->reading;
  current_->phase = Phase::Data;
  current_->endsAt = t + kByteBits * bitNs();
}

I2cTarget* I2cController::addressed(uint16_t address) {
  I2cTarget* target = this->target(static_cast<uint8_t>(address));
  if (target == nullptr) {
    for (const I2cBoardFault& fault : unattachedFaults_) {
      if (fault.address == address) {
        throw BenchError(label_ + ": the board puts a fault on address " + lowerHex(address, 2) +
                         " where no device is attached");
      }
    }
  }
  return target;
}

// A written byte: the register pointer first, then register contents. False when
// the byte ended the transfer.
bool I2cController::writeByte(uint64_t t) {
  uint8_t byte = current_->command.byte;
  I2cTarget& target = *transfer_->target;
  transfer_->frame += " " + hexDigits(byte, 2, HexCase::Lower);
  I2cTarget::Response response = target.respond();
  if (response == I2cTarget::Response::HoldClock) {
    holdClock(t);
    return false;
  }
  if (transfer_->pointerPending) {
    transfer_->reg = byte;
  } else {
    transfer_->data.push_back(byte);
  }
  if (response == I2cTarget::Response::NoAcknowledge) {
    notAcknowledged(t);
    return false;
  }
  transfer_->frame += " A";
  if (transfer_->pointerPending) {
    target.setPointer(byte);
    transfer_->pointerPending = false;
    return true;
  }
  AccessNote note;
  if (!target.device().writeRegister(target.pointer(), byte, t, note)) {
    context_.undecoded(Space::I2c, true, target.pointer(), 1, byte, transferFields(true));
  }
  transfer_->registerName = note.name;
  target.setPointer(static_cast<uint8_t>(target.pointer() + 1));
  return true;
}

// A read byte goes into the receive FIFO (lost when it is full); the master
// acknowledges it unless a STOP follows.
void I2cController::readByte(uint64_t t) {
  I2cTarget& target = *transfer_->target;
  uint8_t reg = target.pointer();
  AccessNote note;
  std::optional<uint8_t> value = target.device().readRegister(reg, t, note);
  uint8_t byte = static_cast<uint8_t>(value ? context_.respond({Space::I2c, traceAddress(reg), 1, kNoPciAddress}, *value)
                                             : context_.undecoded(Space::I2c, false, reg, 1, 0, transferFields(true)));
  target.setPointer(static_cast<uint8_t>(reg + 1));
  if (!transfer_->reg) {
    transfer_->reg = reg;
  }
  transfer_->data.push_back(byte);
  transfer_->registerName = note.name;
  transfer_->frame += " " + hexDigits(byte, 2, HexCase::Lower) + (current_->command.stop ? " N" : " A");
  if (rx_.size() < i2c::kFifoDepth) {
    rx_.push_back(byte);
  } else {
    event(t, "received byte " + lowerHex(byte, 2) + " lost: receive FIFO full");
  }
}

void I2cController::notAcknowledged(uint64_t t) {
  transfer_->frame += " N";
  transfer_->acknowledged = false;
  abort_ = true;
  tx_.clear();
  current_->phase = Phase::Stop;
  current_->endsAt = t + kConditionBits * bitNs();
}

void I2cController::holdClock(uint64_t t) {
  current_->endsAt = kNever;
  char text[64];
  std::snprintf(text, sizeof text, "addr 0x%02x holds SCL low (fault): the transfer never ends", transfer_->address);
  event(t, text);
}

void I2cController::record(uint64_t t) {
  const Transfer& x = *transfer_;
  char text[48];
  std::snprintf(text, sizeof text, x.tenBit ? "%s addr 0x%03x (10-bit)" : "%s addr 0x%02x", label_.c_str(), x.address);
  std::string detail = text;
  if (x.reg) {
    detail += " reg " + lowerHex(*x.reg, 2);
  }
  if (x.reading) {
    detail += " ->";
  } else if (!x.data.empty()) {
    detail += " <-";
  }
  for (uint8_t byte : x.data) {
    detail += " " + lowerHex(byte, 2);
  }
  detail += x.acknowledged ? " ack | " : " nack | ";
  detail += x.frame;
  const char* name = x.registerName != nullptr ? x.registerName
                     : x.target != nullptr     ? x.target->device().name()
                                               : kNoDeviceName;
  context_.trace().record({t, Space::I2c, !x.reading, static_cast<uint8_t>(x.data.empty() ? 0 : 1),
                           x.reg.value_or(0), x.data.empty() ? 0u : x.data.back(), name, kNoPciAddress, 0,
                           std::move(detail), transferFields(x.acknowledged)});
}

// --- All six functions ------------------------------------------------------------

I2cControllers::I2cControllers(Context& context, const Board& board, RegisterBlock& pmc) {
  for (const I2cBoardFault& fault : board.i2c.faults) {
    if (fault.bus >= kI2cBusCount) {
      throw BenchError("board: I2C fault on bus " + std::to_string(fault.bus) + ", which does not exist");
    }
  }
  for (uint8_t fn = 0; fn < kI2cFunctionCount; fn++) {
    std::vector<I2cBoardFault> faults;
    for (const I2cBoardFault& fault : board.i2c.faults) {
      if (fault.bus + 1u == fn) {
        faults.push_back(fault);
      }
    }
    functions_.push_back(std::make_unique<I2cController>(context, fn, board.i2c.functions[fn], std::move(faults)));
    context.addTimedDevice(*functions_.back());
  }
  for (const I2cBoardDevice& described : board.i2c.devices) {
    if (described.bus >= kI2cBusCount || described.address > kAddressMask7) {
      throw BenchError("board: I2C device " + described.name + " is not on a bus 0..4 at a 7-bit address");
    }
    auto device = std::make_unique<I2cRegisterDevice>(described);
    attach(described.bus, described.address, *device);
    devices_[{described.bus, described.address}] = std::move(device);
  }
  applyFunctionDisable(board.functionDisable);
  pmc.onWrite(kFunctionDisable, [this](const RegisterWrite& w) { applyFunctionDisable(w.after); });
  context.onPowerLoss([this](const char* outcome) { powerLost(outcome); });
}

I2cControllers::~I2cControllers() = default;

// Bus b's function is visible unless its function-disable bit is set or the board
// fuses it off; function 0 has no bit.
void I2cControllers::applyFunctionDisable(uint32_t value) {
  for (uint8_t bus = 0; bus < kI2cBusCount; bus++) {
    bool disabled = (value >> (kFunctionDisableBus0Bit + bus) & 1) != 0;
    I2cController& controller = this->bus(bus);
    controller.setVisible(controller.present() && !disabled);
  }
}

I2cTarget& I2cControllers::attach(uint8_t bus, uint8_t address, I2cDevice& device) {
  return this->bus(bus).attach(address, device);
}

I2cTarget& I2cControllers::target(uint8_t bus, uint8_t address) {
  I2cTarget* target = this->bus(bus).target(address);
  if (target == nullptr) {
    throw BenchError("no I2C device at bus " + std::to_string(bus) + " address " + lowerHex(address, 2));
  }
  return *target;
}

I2cRegisterDevice& I2cControllers::registerDevice(uint8_t bus, uint8_t address) {
  auto at = devices_.find({bus, address});
  if (at == devices_.end()) {
    throw BenchError("no register device of the board at bus " + std::to_string(bus) + " address " + lowerHex(address, 2));
  }
  return *at->second;
}

void I2cControllers::sync() {
  for (auto& controller : functions_) {
    controller->sync();
  }
}

void I2cControllers::powerLost(const char* outcome) {
  for (auto& controller : functions_) {
    controller->powerLost(outcome);
  }
}

std::vector<I2cControllers::TargetBytes> I2cControllers::targetBytes() {
  sync();
  std::vector<TargetBytes> counts;
  for (uint8_t bus = 0; bus < kI2cBusCount; bus++) {
    for (const auto& [address, target] : this->bus(bus).targets()) {
      counts.push_back({bus, address, target.bytes()});
    }
  }
  return counts;
}

}  // namespace sim
