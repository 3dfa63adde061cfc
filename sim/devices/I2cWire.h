// The wire of an I2C bus in virtual time: the commands its controller queued going out
// bit by bit, and the devices on it answering.
//
// A command takes the bus time of its bits: a START or RESTART with the address byte
// when it opens the transfer, restarts it or turns its direction; the data byte; a STOP
// when it asks for one (9 bits per byte with its acknowledge, 1 per condition). A bit
// lasts the SCL high and low counts of the controller's speed. Each phase that ends is
// an event of the machine's clock: it happens at its time whether or not the module
// looks at the controller, so the trace and the devices are current at every access.
//
// A FIFO that runs empty without a STOP leaves the master holding the bus (master
// activity stays set). A byte nobody acknowledges latches the transmit abort, flushes
// the transmit FIFO and ends the transfer with a STOP. A command that finds the abort
// latched or the FIFO full is dropped (with a bench note in the trace). At a power-off
// or a reset the commands in the FIFO, the transfer on the wire and the bytes not yet
// read are lost, with a bench note in the trace.
//
// The trace gets one Space::I2c entry per transfer when it ends: write is true for a
// register write, address is the register, the entry's I2cTransfer gives the bus, the
// target, whether every byte was acknowledged and its time from START to STOP, value
// is the last data byte, name the
// register's, and the detail reads
//   "bus 0 addr 0x23 reg 0x0d -> 0x5a ack | S 23+W A 0d A Sr 23+R A 5a N P".
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bus/RegisterBlock.h"
#include "context/TimedDevice.h"
#include "devices/I2cDevice.h"
#include "devices/I2cFaults.h"

namespace sim {

class Context;

// Where a Space::I2c device read points for a read-response hook: the bus, the 7- or
// 10-bit target address and the register.
constexpr uint32_t i2cTraceAddress(uint32_t bus, uint32_t address, uint32_t reg) {
  return (bus << 24) | (address << 8) | reg;
}

// One data-and-command word as the transmit FIFO holds it.
struct I2cCommand {
  uint8_t byte;
  bool read;
  bool stop;
  bool restart;
};

class I2cWire : public TimedDevice {
 public:
  // `registers` is the controller's block, whose target address and SCL counts the
  // wire takes when it needs them; `label` names the bus in notes and errors.
  I2cWire(Context& context, uint8_t bus, std::string label, const RegisterBlock& registers, I2cBusFaults& faults);
  I2cWire(const I2cWire&) = delete;
  I2cWire& operator=(const I2cWire&) = delete;

  const std::string& label() const { return label_; }

  I2cTarget& attach(uint8_t address, I2cDevice& device);
  I2cTarget* target(uint8_t address);
  const std::map<uint8_t, I2cTarget>& targets() const { return targets_; }

  // A command for the transmit FIFO; it goes out at once when the wire is idle.
  void queue(const I2cCommand& command);
  // A command the controller did not take, with the reason in the trace.
  void drop(const I2cCommand& command, const char* reason);
  size_t transmitLevel() const { return tx_.size(); }
  size_t receiveLevel() const { return rx_.size(); }
  // The oldest byte of the receive FIFO; nothing while it is empty.
  std::optional<uint8_t> received() const;
  void popReceived() { rx_.pop_front(); }
  void flush();
  bool abortLatched() const { return abort_; }
  void clearAbort() { abort_ = false; }
  // The master on the bus: a phase on the wire, or a transfer not yet ended by a STOP.
  bool masterActive() const { return current_ || transfer_; }

  // Runs the bus up to the current virtual time.
  void sync();
  void powerLost(const char* outcome);

  // Another master takes the bus now, until `untilNs` (the master inside the SoC that
  // shares bus 4, once the semaphore is its). Both on the bus at once is a collision,
  // a bench error: the host's controller still on the bus now, or starting a transfer
  // before `untilNs`.
  void otherMasterTakes(uint64_t untilNs);

  uint64_t nextEventNs() const override { return current_ ? current_->endsAt : kNoEvent; }
  void runUntil(uint64_t t) override;

 private:
  enum class Phase { Address, Data, Stop };
  struct InFlight {
    I2cCommand command;
    Phase phase;
    uint64_t endsAt;
  };
  // From START to STOP.
  struct Transfer {
    uint64_t startNs = 0;  // its START on the wire
    uint16_t address = 0;
    bool tenBit = false;
    bool reading = false;
    bool pointerPending = false;  // the next written byte sets the register pointer
    I2cTarget* target = nullptr;
    std::optional<uint8_t> reg;
    std::vector<uint8_t> data;
    const char* registerName = nullptr;
    bool acknowledged = true;
    std::string frame;
  };

  uint64_t bitNs() const;
  void begin(const I2cCommand& command, uint64_t t);
  void scheduleNext();
  void complete(uint64_t t);
  void completeAddress(uint64_t t);
  bool writeByte(uint64_t t);
  void readByte(uint64_t t);
  void notAcknowledged(uint64_t t);
  void holdClock(uint64_t t);
  void record(uint64_t t);
  I2cTarget* addressed(uint16_t address);
  uint32_t traceAddress(uint8_t reg) const;
  // The fields of the trace entries of the transfer under way.
  I2cTransfer transferFields(bool acknowledged) const;
  void event(uint64_t t, const std::string& text);
  [[noreturn]] void collision(uint64_t t, const std::string& what);

  Context& context_;
  uint8_t bus_;        // the I2C bus number; 0xFF for function 0
  std::string label_;  // "bus 0".."bus 4", "function 0"
  const RegisterBlock& registers_;
  I2cBusFaults& faults_;
  std::map<uint8_t, I2cTarget> targets_;

  std::deque<I2cCommand> tx_;
  std::deque<uint8_t> rx_;
  std::optional<InFlight> current_;
  std::optional<Transfer> transfer_;
  bool abort_ = false;
};

}  // namespace sim
