// The message bus behind the window of PCI 0:0.0 and the units on it.
//
// The window is three registers the model adds to the host bridge: 0xD0 control
// [opcode 31..24][port 23..16][register 7..0 in 15..8][byte enables 7..4], 0xD4 data and
// 0xD8 extended address (the register number's upper bits). A write to the control
// register runs one transaction on register (extended address | control bits 15..8);
// the memory-mapped configuration space and the 0xCF8/0xCFC pair both reach it. A read
// transaction leaves its value in the data register.
//
// The units, the opcodes they take and the registers they have:
//   port 0x04  0x06 read, 0x07 write; register 0x06, and 0x07, the bus-4 semaphore
//   port 0x17  0x00 read, 0x01 write; the registers of its sequence and the buffer
//   port 0x18  0x01 write only; the registers of its sequence and 0x0004; it decodes
//              record entries
//   port 0xA0  0x06 read, 0x07 write; the registers the board declares
// Byte enables select the bytes a write changes; a read takes all four. A transaction
// to a port without a unit, with an opcode the unit does not take, or to a register it
// does not have is undecoded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/Board.h"

namespace sim {

class I2cController;
class I2cControllers;
class Context;
class RegisterBlock;

struct MessageBusTransaction {
  uint8_t opcode;
  uint8_t port;
  uint32_t reg;
  uint8_t byteEnables;
  bool write;
  uint32_t value;  // the data of a write, the value a read returned
};

// An entry the port-0x18 unit decoded: a record word (bit 15 set) written to register
// 0x0000 names the sequence number and the target register, and the next write to
// register 0x0004 carries the value.
struct Port18Record {
  uint16_t sequence;
  uint32_t reg;
  uint32_t value;
};

class MessageBus {
 public:
  // The window's registers in the host bridge's configuration space.
  static constexpr uint32_t kControl = 0xD0;
  static constexpr uint32_t kData = 0xD4;
  static constexpr uint32_t kExtendedAddress = 0xD8;

  // The window is in `hostBridge`, the configuration space of 0:0.0; the bus-4
  // semaphore guards the controller of `i2c` that the PMIC is on.
  MessageBus(Context& context, const Board& board, RegisterBlock& hostBridge, I2cControllers& i2c);
  ~MessageBus();
  MessageBus(const MessageBus&) = delete;
  MessageBus& operator=(const MessageBus&) = delete;

  // Back doors for tests: a unit register's content, without a transaction.
  uint32_t get(uint8_t port, uint32_t reg) const;
  void set(uint8_t port, uint32_t reg, uint32_t value);

  // Every decoded transaction, in order, as the trace has them.
  std::vector<MessageBusTransaction> transactions() const;
  const std::vector<Port18Record>& port18Records() const { return port18Records_; }
  // The host owns the bus-4 semaphore.
  bool semaphoreOwned() const { return semaphore_.owned; }

 private:
  class Unit;
  struct Semaphore {
    bool pending = false;  // requested, not yet granted
    bool owned = false;
    uint32_t polls = 0;  // reads since the request
  };
  struct Announcement {
    uint16_t sequence;
    uint32_t reg;
  };

  Unit& addUnit(std::unique_ptr<Unit> unit);
  Unit& unit(uint8_t port) const;
  void transact(uint32_t control);
  void undecoded(bool write, uint32_t reg, uint32_t value, const std::string& reason);
  void presetRegisters(Unit& unit, const std::map<uint32_t, uint32_t>& values);
  void placePreviousBuffer(const PreviousSidebandBuffer& buffer);
  void semaphoreWritten(uint32_t written, uint32_t byteMask);
  void semaphorePolled();
  void grantIfDue();
  void showSemaphore();
  I2cController& sharedBus() const;

  Context& context_;
  const MessageBusBoard& board_;
  RegisterBlock& host_;
  I2cControllers& i2c_;
  std::map<uint8_t, std::unique_ptr<Unit>> units_;
  std::vector<Port18Record> port18Records_;
  Semaphore semaphore_;
  std::optional<Announcement> announcement_;
};

}  // namespace sim
