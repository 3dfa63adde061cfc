#include "devices/MessageBus.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>

#include "base/Text.h"
#include "bus/RegisterBlock.h"
#include "context/Context.h"
#include "context/MemoryMap.h"
#include "devices/Chipset.h"
#include "devices/I2c.h"

namespace sim {

namespace {

constexpr uint8_t kAllBytes = 0xF;

constexpr uint8_t kPort04 = 0x04;
constexpr uint8_t kPort17 = 0x17;
constexpr uint8_t kPort18 = 0x18;
constexpr uint8_t kPortA0 = 0xA0;

// Port 0x04: register 0x06, and the bus-4 semaphore. Semaphore bits: a written 1 in
// bit 1 requests the bus; bit 0 reads 1 while the host owns it, and a written 0 there
// releases it (or withdraws a request not yet granted).
constexpr uint32_t kSemaphore = 0x07;
constexpr uint32_t kSemaphoreOwned = 1u << 0;
constexpr uint32_t kSemaphoreRequest = 1u << 1;
constexpr uint8_t kSharedI2cBus = 4;  // the bus the semaphore arbitrates

// Port 0x17: the buffer the unit writes to.
constexpr uint32_t kBufferBase = 0x201C;

// Port 0x18: a record word written to register 0x0000 announces an entry, the next
// write to 0x0004 carries its value. Record word: [sequence 31..16][1 15][0 14]
// [target register >> 2 in 13..0].
constexpr uint32_t kRecordWordRegister = 0x0000;
constexpr uint32_t kRecordValueRegister = 0x0004;
constexpr uint32_t kRecordEntryFlag = 1u << 15;
constexpr uint32_t kRecordRegisterMask = 0x3FFF;

const char* const kRecordEntryName = "SB18 record entry";
const char* const kBusName = "msgbus";

// The transaction in words, for its trace entry: one format per transaction.
struct Description {
  char text[64];
  Description(uint8_t opcode, uint8_t port, uint32_t reg, uint8_t byteEnables) {
    std::snprintf(text, sizeof text,
                  "opcode 0x%02" PRIX8 ", port 0x%02" PRIX8 ", register 0x%04" PRIX32 ", byte enables 0x%" PRIX8,
                  opcode, port, reg, byteEnables);
  }
};

}  // namespace

// One unit on the bus: its port, the opcodes it takes and its 32-bit registers. Each
// register takes a 4-byte slot of a register block, in the order declared, so that a
// sparse register file costs only what it declares.
class MessageBus::Unit {
 public:
  struct Declared {
    uint32_t reg;
    const char* name = nullptr;  // the register number when none
    uint32_t reset = 0;
    uint32_t writable = 0xFFFFFFFF;
  };

  Unit(uint8_t port, std::optional<uint8_t> readOpcode, uint8_t writeOpcode, const std::vector<Declared>& registers)
      : port_(port),
        readOpcode_(readOpcode),
        writeOpcode_(writeOpcode),
        block_("", static_cast<uint32_t>(4 * registers.size())) {
    for (const Declared& d : registers) {
      auto slot = static_cast<uint32_t>(4 * slots_.size());
      slots_[d.reg] = slot;
      std::string name = d.name != nullptr ? d.name : "REG_" + hex(d.reg, 4).substr(2);
      names_.push_back("SB" + hex(port, 2).substr(2) + "." + name);
      block_.add({slot, 4, names_.back().c_str(), d.reset, d.writable});
    }
  }

  uint8_t port() const { return port_; }
  bool reads(uint8_t opcode) const { return readOpcode_ == opcode; }
  bool writes(uint8_t opcode) const { return writeOpcode_ == opcode; }
  bool has(uint32_t reg) const { return slots_.contains(reg); }
  const char* name(uint32_t reg) const { return names_[slot(reg) / 4].c_str(); }

  uint32_t get(uint32_t reg) const { return block_.get(slot(reg)); }
  void set(uint32_t reg, uint32_t value) { block_.set(slot(reg), value); }
  void onWrite(uint32_t reg, std::function<void(const RegisterWrite&)> effect) {
    block_.onWrite(slot(reg), std::move(effect));
  }

  uint32_t read(uint32_t reg) {
    AccessNote note;
    return *block_.read(slot(reg), 4, note);
  }

  // Each run of enabled bytes is one write of the register block, so that a register's
  // write effect sees exactly the bytes that changed.
  void write(uint32_t reg, uint8_t byteEnables, uint32_t value) {
    AccessNote note;
    unsigned first = 0;
    while (first < 4) {
      if ((byteEnables & (1u << first)) == 0) {
        first++;
        continue;
      }
      unsigned count = 1;
      while (first + count < 4 && (byteEnables & (1u << (first + count))) != 0) {
        count++;
      }
      block_.write(slot(reg) + first, count, value >> (8 * first), note);
      first += count;
    }
  }

 private:
  uint32_t slot(uint32_t reg) const {
    auto at = slots_.find(reg);
    if (at == slots_.end()) {
      throw BenchError("message bus: port " + hex(port_, 2) + " has no register " + hex(reg, 4));
    }
    return at->second;
  }

  uint8_t port_;
  std::optional<uint8_t> readOpcode_;
  uint8_t writeOpcode_;
  RegisterBlock block_;
  std::map<uint32_t, uint32_t> slots_;
  std::deque<std::string> names_;
};

MessageBus::MessageBus(Context& context, const Board& board, RegisterBlock& hostBridge, I2cControllers& i2c)
    : context_(context), board_(board.messageBus), host_(hostBridge), i2c_(i2c) {
  host_.add({kControl, 4, "SIDEBAND_CONTROL", 0});
  host_.add({kData, 4, "SIDEBAND_DATA", 0});
  host_.add({kExtendedAddress, 4, "SIDEBAND_EXTENDED_ADDRESS", 0});
  host_.onWrite(kControl, [this](const RegisterWrite& w) { transact(w.after); });

  Unit& port04 = addUnit(std::make_unique<Unit>(
      kPort04, 0x06, 0x07, std::vector<Unit::Declared>{{0x06}, {kSemaphore, "SEMAPHORE", 0, ~kSemaphoreOwned}}));
  presetRegisters(port04, board_.port04Registers);
  showSemaphore();
  port04.onWrite(kSemaphore, [this](const RegisterWrite& w) { semaphoreWritten(w.written, w.byteMask); });

  std::vector<Unit::Declared> port17Registers = {
      {0x1004},
      {0x1100},
      {0x1140},
      {0x1180},
      {0x11C0},
      {0x2004},
      {0x2008},
      {0x200C},
      {kBufferBase, "BUFFER_BASE"},
      {0x2020, "BUFFER_BASE_HIGH"},
      {0x2024, "BUFFER_SIZE"},
  };
  for (uint32_t reg = 0x2100; reg <= 0x2120; reg += 4) {
    port17Registers.push_back({reg});
  }
  Unit& port17 = addUnit(std::make_unique<Unit>(kPort17, 0x00, 0x01, port17Registers));
  presetRegisters(port17, board_.port17Registers);
  if (board_.previousBuffer) {
    if (board_.port17Registers.contains(kBufferBase)) {
      throw BenchError("board: port-0x17 register 0x201C is given both a value and a previous buffer");
    }
    placePreviousBuffer(*board_.previousBuffer);
    port17.set(kBufferBase, board_.previousBuffer->address);
  }

  std::vector<Unit::Declared> port18Registers = {
      {kRecordWordRegister}, {kRecordValueRegister}, {0x0008}, {0x0080}, {0x0084}, {0x0088}, {0x008C}, {0x00A8}};
  for (uint32_t group : {0x9700u, 0x9900u, 0x9C00u}) {
    for (uint32_t reg = group; reg <= group + 0xC; reg += 4) {
      port18Registers.push_back({reg});
    }
  }
  Unit& port18 = addUnit(std::make_unique<Unit>(kPort18, std::nullopt, 0x01, port18Registers));
  port18.onWrite(kRecordWordRegister, [this](const RegisterWrite& w) {
    if ((w.after & kRecordEntryFlag) != 0) {
      announcement_ = Announcement{static_cast<uint16_t>(w.after >> 16), (w.after & kRecordRegisterMask) << 2};
    }
  });
  port18.onWrite(kRecordValueRegister, [this](const RegisterWrite& w) {
    if (!announcement_) {
      return;
    }
    port18Records_.push_back({announcement_->sequence, announcement_->reg, w.after});
    context_.note(Space::MessageBus, kRecordEntryName,
                  "entry " + hex(announcement_->sequence, 4) + ": register " + hex(announcement_->reg, 4) + " <- " +
                      hex(w.after, 8),
                  announcement_->reg, w.after);
    announcement_.reset();
  });

  std::vector<Unit::Declared> portA0Registers;
  for (auto [reg, value] : board_.portA0Registers) {
    portA0Registers.push_back({reg, nullptr, value});
  }
  addUnit(std::make_unique<Unit>(kPortA0, 0x06, 0x07, portA0Registers));
}

MessageBus::~MessageBus() = default;

MessageBus::Unit& MessageBus::addUnit(std::unique_ptr<Unit> unit) {
  uint8_t port = unit->port();
  return *units_.emplace(port, std::move(unit)).first->second;
}

MessageBus::Unit& MessageBus::unit(uint8_t port) const {
  auto at = units_.find(port);
  if (at == units_.end()) {
    throw BenchError("message bus: no unit on port " + hex(port, 2));
  }
  return *at->second;
}

uint32_t MessageBus::get(uint8_t port, uint32_t reg) const { return unit(port).get(reg); }

void MessageBus::set(uint8_t port, uint32_t reg, uint32_t value) { unit(port).set(reg, value); }

void MessageBus::presetRegisters(Unit& unit, const std::map<uint32_t, uint32_t>& values) {
  for (auto [reg, value] : values) {
    if (!unit.has(reg)) {
      throw BenchError("board: the unit on port " + hex(unit.port(), 2) + " has no register " + hex(reg, 4));
    }
    unit.set(reg, value);
  }
}

void MessageBus::placePreviousBuffer(const PreviousSidebandBuffer& buffer) {
  if (buffer.address < pei_layout::kBoardRamBase || buffer.address >= pei_layout::kBoardRamEnd ||
      buffer.size > pei_layout::kBoardRamEnd - buffer.address) {
    throw BenchError("board: the previous sideband buffer at " + hex(buffer.address, 8) +
                     " does not lie in the board's RAM");
  }
  auto* bytes = static_cast<uint8_t*>(context_.memory().translate(buffer.address));
  for (uint32_t offset = 0; offset < buffer.size; offset += 4) {
    uint32_t word = previousBufferWord(offset);
    std::memcpy(bytes + offset, &word, std::min<uint32_t>(4, buffer.size - offset));
  }
}

std::vector<MessageBusTransaction> MessageBus::transactions() const {
  std::vector<MessageBusTransaction> found;
  for (const TraceEntry& e : context_.trace().expand()) {
    if (const SidebandTransaction* transaction = e.sideband()) {
      found.push_back({transaction->opcode, transaction->port, e.address, transaction->byteEnables, e.write,
                       static_cast<uint32_t>(e.value)});
    }
  }
  return found;
}

void MessageBus::transact(uint32_t control) {
  auto opcode = static_cast<uint8_t>(control >> 24);
  auto port = static_cast<uint8_t>(control >> 16);
  auto byteEnables = static_cast<uint8_t>((control >> 4) & kAllBytes);
  uint32_t reg = host_.get(kExtendedAddress) | ((control >> 8) & 0xFF);
  Description description(opcode, port, reg, byteEnables);
  std::string_view what = description.text;

  auto at = units_.find(port);
  if (at == units_.end()) {
    return undecoded(false, reg, 0, std::string(what) + ": no unit answers the port");
  }
  Unit& target = *at->second;
  bool write = target.writes(opcode);
  uint32_t data = host_.get(kData);
  if (!write && !target.reads(opcode)) {
    return undecoded(false, reg, data, std::string(what) + ": the unit does not take the opcode");
  }
  if (!target.has(reg)) {
    return undecoded(write, reg, data, std::string(what) + ": the unit has no such register");
  }
  if (!write && byteEnables != kAllBytes) {
    return undecoded(false, reg, 0, std::string(what) + ": a read takes all four byte enables");
  }

  Trace& trace = context_.trace();
  if (write) {
    // The transaction is in the trace before what the unit makes of it.
    trace.record({context_.clock().now(), Space::MessageBus, true, 4, reg, data, target.name(reg), kNoPciAddress, 0,
                  what, SidebandTransaction{port, opcode, byteEnables}});
    target.write(reg, byteEnables, data);
    return;
  }
  // A poll after the other master's time finds the bus granted.
  if (port == kPort04 && reg == kSemaphore) {
    grantIfDue();
  }
  uint32_t value = target.read(reg);
  host_.set(kData, value);
  trace.record({context_.clock().now(), Space::MessageBus, false, 4, reg, value, target.name(reg), kNoPciAddress, 0,
                what, SidebandTransaction{port, opcode, byteEnables}});
  if (port == kPort04 && reg == kSemaphore) {
    semaphorePolled();
  }
}

// A transaction nobody decodes: strict mode stops with the reason; otherwise it is
// counted and a read finds all ones in the data register.
void MessageBus::undecoded(bool write, uint32_t reg, uint32_t value, const std::string& reason) {
  context_.note(Space::Bench, kBusName, reason);
  try {
    uint32_t answer = context_.undecoded(Space::MessageBus, write, reg, 4, value);
    if (!write) {
      host_.set(kData, answer);
    }
  } catch (const BenchError&) {
    throw BenchError("message bus: " + reason);
  }
}

void MessageBus::semaphoreWritten(uint32_t written, uint32_t byteMask) {
  if ((byteMask & kSemaphoreOwned) == 0) {
    return;
  }
  if ((written & kSemaphoreOwned) == 0 && (semaphore_.owned || semaphore_.pending)) {
    bool released = semaphore_.owned;
    semaphore_ = {};
    showSemaphore();
    if (released && board_.otherMasterBusUs != 0) {
      sharedBus().otherMasterTakes(context_.clock().now() + uint64_t{board_.otherMasterBusUs} * 1000);
    }
    return;
  }
  if ((written & kSemaphoreRequest) != 0 && !semaphore_.owned && !semaphore_.pending) {
    semaphore_.pending = true;
    semaphore_.polls = 0;
    grantIfDue();
  }
  showSemaphore();
}

// A pending request is granted once the host has polled the board's number of times
// and the other master is done with the bus; never under the fault.
void MessageBus::grantIfDue() {
  if (!semaphore_.pending || board_.semaphoreNeverGranted || semaphore_.polls < board_.semaphoreGrantAfterPolls ||
      sharedBus().otherMasterHolds()) {
    return;
  }
  semaphore_ = {false, true, semaphore_.polls};
  showSemaphore();
}

I2cController& MessageBus::sharedBus() const { return i2c_.bus(kSharedI2cBus); }

void MessageBus::semaphorePolled() {
  if (!semaphore_.pending) {
    return;
  }
  semaphore_.polls++;
  grantIfDue();
}

// Bit 0 of the semaphore register shows whether the host owns the bus.
void MessageBus::showSemaphore() {
  Unit& port04 = unit(kPort04);
  uint32_t bits = port04.get(kSemaphore) & ~kSemaphoreOwned;
  port04.set(kSemaphore, bits | (semaphore_.owned ? kSemaphoreOwned : 0));
}

}  // namespace sim
