/*
 * Runs an I2C bus in virtual time, turning each queued command into phases that end at computed
 * times. A command enters through queue, begin gives it an address or data phase in current_, and
 * runUntil hands each phase that is over to complete, which moves bytes between the FIFOs and the
 * device and sets up what follows. transfer_ spans the commands from START to STOP and gathers
 * what record writes to the trace. current_ is set only while transfer_ is, but transfer_ can
 * outlast it when the queue runs dry without a STOP.
 */
#include "devices/I2cWire.h"

#include <limits>

#include "base/Text.h"
#include "context/Context.h"
#include "devices/I2cRegisters.h"

namespace sim {

namespace {

constexpr uint64_t kControllerClockNs = 10;  // 100 MHz
constexpr uint64_t kConditionBits = 1;       // START, RESTART or STOP
constexpr uint64_t kByteBits = 9;            // eight data bits and the acknowledge
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

const char* const kNoDeviceName = "(no device)";
const char* const kBusEventName = "i2c bus";

// The data-and-command word the command was queued with.
uint32_t commandWord(const I2cCommand& command) {
  // For example, byte 0x0d with a STOP gives 0x20d, and a read with a STOP gives 0x300.
  return command.byte | (command.read ? i2c::kCommandRead : 0) | (command.stop ? i2c::kCommandStop : 0) |
         (command.restart ? i2c::kCommandRestart : 0);
}

}  // namespace

// The block and the faults are held by reference, so both must outlive the wire.
I2cWire::I2cWire(Context& context, uint8_t bus, std::string label, const RegisterBlock& registers, I2cBusFaults& faults)
    : context_(context), bus_(bus), label_(std::move(label)), registers_(registers), faults_(faults) {}

// --- The devices on the bus --------------------------------------------------------

I2cTarget& I2cWire::attach(uint8_t address, I2cDevice& device) {
  // Each target is built inside the map, whose entries do not move, so references handed out
  // earlier stay valid as more devices are attached.
  auto [at, added] = targets_.try_emplace(address, *this, device);
  if (!added) {
    throw BenchError(label_ + ": two devices at address " + lowerHex(address, 2));
  }
  faults_.attach(address, at->second);
  return at->second;
}

I2cTarget* I2cWire::target(uint8_t address) {
  auto at = targets_.find(address);
  return at == targets_.end() ? nullptr : &at->second;
}

I2cTarget* I2cWire::addressed(uint16_t address) {
  // The cast loses nothing: completeAddress asks only for 7-bit addresses and answers 10-bit ones
  // itself.
  I2cTarget* target = this->target(static_cast<uint8_t>(address));
  if (target == nullptr && faults_.waitsForDevice(address)) {
    throw BenchError(label_ + ": the board puts a fault on address " + lowerHex(address, 2) +
                     " where no device is attached");
  }
  return target;
}

// --- The FIFOs -----------------------------------------------------------------------

void I2cWire::queue(const I2cCommand& command) {
  // Phases already over must have been run before this call. Otherwise the command would join tx_
  // behind a stale current_ and start when that phase ended, before it was queued.
  if (abort_) {
    drop(command, "transmit abort latched");
  } else if (tx_.size() == i2c::kFifoDepth) {
    // The command on the wire is no longer in tx_, so eight can wait behind it.
    drop(command, "transmit FIFO full");
  } else if (current_) {
    tx_.push_back(command);
  } else {
    begin(command, context_.clock().now());
    scheduleNext();
  }
}

void I2cWire::drop(const I2cCommand& command, const char* reason) {
  event(context_.clock().now(), "command " + lowerHex(commandWord(command), 2) + " dropped: " + reason);
}

std::optional<uint8_t> I2cWire::received() const {
  // This only looks at the byte; popReceived removes it and must not be called while the FIFO is
  // empty.
  return rx_.empty() ? std::nullopt : std::optional<uint8_t>(rx_.front());
}

// Only the queues are emptied: the phase in flight, the open transfer and a latched abort stay.
void I2cWire::flush() {
  tx_.clear();
  rx_.clear();
}

// --- Time ----------------------------------------------------------------------------

// No high-speed mode is built in: every speed but standard runs at fast speed.
uint64_t I2cWire::bitNs() const {
  // CONTROL 0x63 gives speed 1, so 500 + 500 cycles of 10 ns make a 10 us bit; 0x65 gives speed 2
  // and, with 125 + 125, 2.5 us. Phase ends are computed once, so a changed count takes effect
  // from the next phase.
  uint32_t speed = (registers_.get(i2c::CONTROL) >> i2c::kControlSpeedShift) & i2c::kControlSpeedMask;
  bool standard = speed == i2c::kSpeedStandard;
  uint32_t high = registers_.get(standard ? i2c::STD_CLOCK_HIGH : i2c::FAST_CLOCK_HIGH);
  uint32_t low = registers_.get(standard ? i2c::STD_CLOCK_LOW : i2c::FAST_CLOCK_LOW);
  return (uint64_t{high} + low) * kControllerClockNs;
}

void I2cWire::sync() { runUntil(context_.clock().now()); }

void I2cWire::runUntil(uint64_t until) {
  while (current_ && current_->endsAt <= until) {
    // Work goes on from the phase's own end, not from `until`, so late calls give the same times.
    // A one-byte write started at 0 with 10 us bits ends its address at 100 us, its data at 190 us
    // and its STOP at 200 us, even if all three are run by one call at 300 us.
    uint64_t t = current_->endsAt;
    complete(t);
    if (!current_ && !tx_.empty()) {
      I2cCommand next = tx_.front();
      tx_.pop_front();
      begin(next, t);
    }
  }
  scheduleNext();
}

// A clock held low never ends: no event.
void I2cWire::scheduleNext() {
  if (current_ && current_->endsAt != kNever) {
    context_.wakeAt(current_->endsAt);
  }
}

// A bench note at the time the bus got there, which may lie before the access that
// brought the model up to date.
void I2cWire::event(uint64_t t, const std::string& text) {
  context_.trace().record({t, Space::Bench, false, 0, 0, 0, kBusEventName, kNoPciAddress, 0, label_ + ": " + text});
}

void I2cWire::otherMasterTakes(uint64_t untilNs) {
  uint64_t now = context_.clock().now();
  // An open transfer counts even with no command in flight, since the master keeps the bus until
  // its STOP.
  if (transfer_) {
    collision(now, "the other master took the bus while the host's transfer to addr " +
                       lowerHex(transfer_->address, 2) + " was on the wire (\"" + transfer_->frame + "\" so far)");
  }
  faults_.otherMasterTakes(untilNs);
  event(now, "the other master holds the bus until " + microseconds(untilNs));
}

void I2cWire::collision(uint64_t t, const std::string& what) {
  throw BenchError(label_ + ": collision at " + microseconds(t) + ": " + what);
}

void I2cWire::powerLost(const char* outcome) {
  std::string lost;
  auto add = [&](const std::string& what) { lost += (lost.empty() ? "" : ", ") + what; };
  if (transfer_) {
    add("the transfer to addr " + lowerHex(transfer_->address, 2) + " cut off after \"" + transfer_->frame + "\"");
  }
  if (!tx_.empty()) {
    add(std::to_string(tx_.size()) + " queued command" + (tx_.size() == 1 ? "" : "s"));
  }
  if (!rx_.empty()) {
    add(std::to_string(rx_.size()) + " received byte" + (rx_.size() == 1 ? "" : "s") + " not read");
  }
  // With no transfer there is no phase in flight either, so an empty list means there is nothing
  // to clear.
  if (lost.empty()) {
    return;
  }
  event(context_.clock().now(), std::string("lost at the ") + outcome + ": " + lost);
  flush();
  // The cut-off transfer never reaches record, so the note above is its only trace.
  current_.reset();
  transfer_.reset();
}

// --- A transfer, phase by phase --------------------------------------------------------

// A command opens the transfer with START, or restarts it, when asked to or when it
// turns the direction; the target address register is read at that moment.
void I2cWire::begin(const I2cCommand& command, uint64_t t) {
  // Same direction and no restart asked: the byte follows directly, without a new address phase.
  if (transfer_ && !command.restart && command.read == transfer_->reading) {
    current_ = InFlight{command, Phase::Data, t + kByteBits * bitNs()};
    return;
  }
  if (!transfer_) {
    if (faults_.otherMasterHolds(t)) {
      collision(t, "the host's controller started a transfer to addr " +
                       lowerHex(registers_.get(i2c::TARGET_ADDRESS) & i2c::kTargetAddress7Bits, 2) +
                       " while the other master holds the bus until " + microseconds(faults_.otherMasterUntil()));
    }
    transfer_ = Transfer{};
    transfer_->startNs = t;
    transfer_->frame = "S";
  } else {
    // A restart keeps the same Transfer, so the start time, the register and the data so far carry
    // over into a single trace entry.
    transfer_->frame += " Sr";
  }
  uint32_t target = registers_.get(i2c::TARGET_ADDRESS);
  transfer_->tenBit = (target & i2c::kTargetTenBit) != 0;
  // 0x0023 selects 7-bit address 0x23, while 0x1023 selects 10-bit address 0x023.
  transfer_->address =
      static_cast<uint16_t>(target & (transfer_->tenBit ? i2c::kTargetAddressBits : i2c::kTargetAddress7Bits));
  transfer_->reading = command.read;
  transfer_->frame +=
      format(transfer_->tenBit ? " %03x(10-bit)+%c" : " %02x+%c", transfer_->address, command.read ? 'R' : 'W');
  // Only the condition and the address byte are timed here; completeAddress then moves the same
  // command on to its data byte.
  current_ = InFlight{command, Phase::Address, t + (kConditionBits + kByteBits) * bitNs()};
}

// The phase in flight has ended at t.
void I2cWire::complete(uint64_t t) {
  switch (current_->phase) {
    case Phase::Address: completeAddress(t); return;
    case Phase::Data:
      if (transfer_->reading) {
        readByte(t);
      } else if (!writeByte(t)) {
        // writeByte has already set up the STOP or the held clock, which the code below would
        // overwrite.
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
      // The entry is built from transfer_, so it must be recorded before the reset.
      record(t);
      transfer_.reset();
      current_.reset();
      return;
  }
}

// Only 7-bit devices exist: a 10-bit address is acknowledged by nobody.
void I2cWire::completeAddress(uint64_t t) {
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
  // Each address phase for writing, a restarted one included, makes the next byte a register
  // pointer again.
  transfer_->pointerPending = !transfer_->reading;
  current_->phase = Phase::Data;
  current_->endsAt = t + kByteBits * bitNs();
}

// A written byte: the register pointer first, then register contents. False when
// the byte ended the transfer.
bool I2cWire::writeByte(uint64_t t) {
  uint8_t byte = current_->command.byte;
  I2cTarget& target = *transfer_->target;
  transfer_->frame += " " + hexDigits(byte, 2, HexCase::Lower);
  I2cTarget::Response response = target.respond();
  if (response == I2cTarget::Response::HoldClock) {
    holdClock(t);
    return false;
  }
  // The byte is noted before the acknowledge is checked, so a refused byte still shows in the
  // trace although it reaches neither the pointer nor the device.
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
  // The pointer moves on after each byte and wraps from 0xff to 0x00: bytes 0d 01 02 write 01 to
  // register 0x0d and 02 to 0x0e.
  target.setPointer(static_cast<uint8_t>(target.pointer() + 1));
  return true;
}

// A read byte goes into the receive FIFO (lost when it is full); the master
// acknowledges it unless a STOP follows.
void I2cWire::readByte(uint64_t t) {
  I2cTarget& target = *transfer_->target;
  uint8_t reg = target.pointer();
  AccessNote note;
  std::optional<uint8_t> value = target.device().readRegister(reg, t, note);
  // The host receives what respond or undecoded returns, which need not be the device's own value.
  uint8_t byte =
      static_cast<uint8_t>(value ? context_.respond({Space::I2c, traceAddress(reg), 1, kNoPciAddress}, *value)
                                 : context_.undecoded(Space::I2c, false, reg, 1, 0, transferFields(true)));
  target.setPointer(static_cast<uint8_t>(reg + 1));
  // A pointer written earlier in the transfer stays as its register; without one, the first
  // register read is taken.
  if (!transfer_->reg) {
    transfer_->reg = reg;
  }
  transfer_->data.push_back(byte);
  transfer_->registerName = note.name;
  // This N is the master's normal end of a read, so `acknowledged` stays true.
  transfer_->frame += " " + hexDigits(byte, 2, HexCase::Lower) + (current_->command.stop ? " N" : " A");
  if (rx_.size() < i2c::kFifoDepth) {
    rx_.push_back(byte);
  } else {
    event(t, "received byte " + lowerHex(byte, 2) + " lost: receive FIFO full");
  }
}

void I2cWire::notAcknowledged(uint64_t t) {
  transfer_->frame += " N";
  transfer_->acknowledged = false;
  abort_ = true;
  tx_.clear();
  // The command in flight is reused for the STOP, whatever its own stop flag says, so the master
  // stays active for one more bit.
  current_->phase = Phase::Stop;
  current_->endsAt = t + kConditionBits * bitNs();
}

void I2cWire::holdClock(uint64_t t) {
  // current_ stays set, so later commands pile up in tx_ until it is full; powerLost is what frees
  // the bus.
  current_->endsAt = kNever;
  event(t, "addr " + lowerHex(transfer_->address, 2) + " holds SCL low (fault): the transfer never ends");
}

// --- The transfer in the trace ----------------------------------------------------------

uint32_t I2cWire::traceAddress(uint8_t reg) const {
  // Bus 1, address 0x23, register 0x0d gives 0x0100230d.
  return i2cTraceAddress(bus_, transfer_ ? transfer_->address : 0, reg);
}

I2cTransfer I2cWire::transferFields(bool acknowledged) const {
  return {bus_, transfer_ ? transfer_->address : uint16_t{0}, acknowledged};
}

void I2cWire::record(uint64_t t) {
  const Transfer& x = *transfer_;
  std::string detail = label_ + format(x.tenBit ? " addr 0x%03x (10-bit)" : " addr 0x%02x", x.address);
  if (x.reg) {
    detail += " reg " + lowerHex(*x.reg, 2);
  }
  if (x.reading) {
    detail += " ->";
  } else if (!x.data.empty()) {
    // A write that only set the pointer has no data and gets no arrow.
    detail += " <-";
  }
  for (uint8_t byte : x.data) {
    detail += " " + lowerHex(byte, 2);
  }
  detail += x.acknowledged ? " ack | " : " nack | ";
  detail += x.frame;
  // The name is that of the last register accessed, then the device's, then the placeholder when
  // nobody answered.
  const char* name = x.registerName != nullptr ? x.registerName
                     : x.target != nullptr     ? x.target->device().name()
                                               : kNoDeviceName;
  I2cTransfer fields = transferFields(x.acknowledged);
  fields.wireNs = t - x.startNs;
  // The direction is the one at the end, so a pointer write restarted as a read is entered as a
  // read. Size 0 marks a transfer without data bytes.
  context_.trace().record({t, Space::I2c, !x.reading, static_cast<uint8_t>(x.data.empty() ? 0 : 1), x.reg.value_or(0),
                           x.data.empty() ? 0u : x.data.back(), name, kNoPciAddress, 0, std::move(detail), fields});
}

}  // namespace sim
