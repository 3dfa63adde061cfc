// The SoC's I2C host controllers and the buses behind them.
//
// PCI device 24 has six functions, 0:24.0..0:24.5; function b + 1 drives I2C bus b
// (0..4), function 0 has no bus. Each function is a configuration space (VID/DID,
// command, BAR0, BAR1); with memory space enabled its 4 KiB register block decodes at
// BAR0 and moves with it. Bits 25..29 of the power-management block's function-disable
// word hide functions 1..5: their configuration space reads all ones and their block
// does not decode; their registers keep their content.
//
// A controller's home range (0xFE900000 + f * 0x10000, 4 KiB, where the firmware
// places its block) that its function does not decode belongs to the SoC's window onto
// the fabric: a read there ends in a master abort and returns all ones, a write is
// dropped. The bench answers it so instead of failing strict mode, because that is
// what the driver meets, and relies on, when a controller is absent or elsewhere.
//
// Controller registers, offsets from BAR0:
//   0x00 control: bit 0 master, bits 2..1 speed (1 standard, otherwise fast), bit 5
//        restarts allowed, bit 6 slave disabled
//   0x04 target address: bits 9..0 with bit 12 (10-bit addressing), else bits 6..0;
//        used at each START and RESTART
//   0x10 data and command: a write queues [10 restart][9 stop][8 read][7..0 byte];
//        a read pops the receive FIFO
//   0x14/0x18, 0x1C/0x20 SCL high and low counts of standard and fast speed, in
//        cycles of the 100 MHz controller clock
//   0x30 interrupt mask, 0x38/0x3C FIFO thresholds, 0x7C SDA hold, 0x800 and 0x804
//        private registers: stored only
//   0x34 raw interrupt status: bit 6 transmit abort
//   0x54 a read clears the transmit abort (and reads 1 if there was one)
//   0x6C enable; 0x9C enable status, whose bit 0 follows the enable 1 us later (under
//        the board's fault it keeps its power-on value instead)
//   0x70 status: 0 activity, 1 TX FIFO not full, 2 TX FIFO empty, 3 RX FIFO not
//        empty, 4 RX FIFO full, 5 master activity
//
// The bus runs in virtual time. A command takes the bus time of its bits: a START or
// RESTART with the address byte when it opens the transfer, restarts it or turns its
// direction; the data byte; a STOP when it asks for one (9 bits per byte with its
// acknowledge, 1 per condition). Each phase that ends is an event of the machine's
// clock: it happens at its time whether or not the module looks at the controller,
// so the trace and the devices are current at every access. At a power-off or a reset
// the commands in the FIFO, the transfer on the wire and the bytes not yet read are
// lost, with a bench note in the trace. A FIFO that runs empty without a STOP leaves the
// master holding the bus (master activity stays set). A byte nobody acknowledges
// latches the transmit abort, flushes the transmit FIFO and ends the transfer with a
// STOP. A command written while the abort is latched, while the controller is
// disabled, or to a full FIFO is dropped (with a bench note in the trace).
//
// The trace gets one Space::I2c entry per transfer when it ends: write is true for a
// register write, address is the register, the entry's I2cTransfer gives the bus, the
// target and whether every byte was acknowledged, value is the last
// data byte, name the register's, and the detail reads
//   "bus 0 addr 0x23 reg 0x0d -> 0x5a ack | S 23+W A 0d A Sr 23+R A 5a N P".
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/Board.h"
#include "bus/Decoder.h"
#include "bus/RegisterBlock.h"
#include "context/Context.h"
#include "devices/I2cDevice.h"

namespace sim {

namespace i2c {
// Configuration space of a controller function.
constexpr uint32_t PCI_ID = 0x00;
constexpr uint32_t PCI_COMMAND = 0x04;
constexpr uint32_t PCI_BAR0 = 0x10;
constexpr uint32_t PCI_BAR1 = 0x14;
constexpr uint16_t kPciMemorySpace = 1u << 1;

// The controller's register block.
constexpr uint32_t CONTROL = 0x00;
constexpr uint32_t TARGET_ADDRESS = 0x04;
constexpr uint32_t DATA_COMMAND = 0x10;
constexpr uint32_t STD_CLOCK_HIGH = 0x14;
constexpr uint32_t STD_CLOCK_LOW = 0x18;
constexpr uint32_t FAST_CLOCK_HIGH = 0x1C;
constexpr uint32_t FAST_CLOCK_LOW = 0x20;
constexpr uint32_t INTR_MASK = 0x30;
constexpr uint32_t RAW_INTR_STATUS = 0x34;
constexpr uint32_t RX_THRESHOLD = 0x38;
constexpr uint32_t TX_THRESHOLD = 0x3C;
constexpr uint32_t CLEAR_TX_ABORT = 0x54;
constexpr uint32_t ENABLE = 0x6C;
constexpr uint32_t STATUS = 0x70;
constexpr uint32_t SDA_HOLD = 0x7C;
constexpr uint32_t ENABLE_STATUS = 0x9C;
constexpr uint32_t PRIVATE_800 = 0x800;
constexpr uint32_t PRIVATE_804 = 0x804;

constexpr uint32_t kControlFastMaster = 0x65;
constexpr uint32_t kTargetTenBit = 1u << 12;
constexpr uint32_t kCommandRead = 1u << 8;
constexpr uint32_t kCommandStop = 1u << 9;
constexpr uint32_t kCommandRestart = 1u << 10;
constexpr uint32_t kRawTxAbort = 1u << 6;
constexpr uint32_t kStatusActivity = 1u << 0;
constexpr uint32_t kStatusTxNotFull = 1u << 1;
constexpr uint32_t kStatusTxEmpty = 1u << 2;
constexpr uint32_t kStatusRxNotEmpty = 1u << 3;
constexpr uint32_t kStatusRxFull = 1u << 4;
constexpr uint32_t kStatusMasterActivity = 1u << 5;

constexpr uint32_t kBlockSize = 0x1000;
constexpr uint32_t kFifoDepth = 8;

// Where the firmware places the block of function f.
constexpr uint32_t homeAddress(uint32_t function) { return 0xFE900000 + function * 0x10000; }
}  // namespace i2c

// Where a Space::I2c device read points for a read-response hook: the bus, the 7- or
// 10-bit target address and the register.
constexpr uint32_t i2cTraceAddress(uint32_t bus, uint32_t address, uint32_t reg) {
  return (bus << 24) | (address << 8) | reg;
}

class I2cController;

// A device as the bus sees it: the fault layer in front of the model, and the
// device's register pointer. Unused faults fall through to the model.
class I2cTarget {
 public:
  I2cTarget(I2cController& bus, I2cDevice& device) : bus_(bus), device_(device) {}

  I2cDevice& device() { return device_; }

  // From now (the bus is first brought up to the current time), or from the device's
  // Nth acknowledged byte (see I2cBoardFault), the device acknowledges nothing more.
  void stopAcknowledging(std::optional<uint32_t> fromByte = std::nullopt);
  // From now, or from its Nth byte, the device holds SCL low: that byte never ends.
  void holdClockLow(std::optional<uint32_t> fromByte = std::nullopt);
  void apply(const I2cBoardFault& fault);

  // The bus side: one byte addressed to the device, counted and answered.
  enum class Response { Acknowledge, NoAcknowledge, HoldClock };
  Response respond();
  uint8_t pointer() const { return pointer_; }
  void setPointer(uint8_t reg) { pointer_ = reg; }
  // The bytes addressed to the device so far, as the faults count them.
  uint32_t bytes() const { return bytes_; }

 private:
  uint32_t fromNow();

  I2cController& bus_;
  I2cDevice& device_;
  uint32_t bytes_ = 0;
  uint8_t pointer_ = 0;
  std::optional<uint32_t> stopAcknowledgingFrom_;
  std::optional<uint32_t> holdClockFrom_;
};

// One controller function: its configuration space, its register block (this object
// is what the memory space maps at BAR0) and the bus it drives, a timed device of the
// context.
class I2cController : public Decoder, public TimedDevice {
 public:
  I2cController(Context& context, uint8_t function, const I2cFunctionState& state, std::vector<I2cBoardFault> faults);
  I2cController(const I2cController&) = delete;
  I2cController& operator=(const I2cController&) = delete;

  RegisterBlock& config() { return config_; }
  RegisterBlock& registers() { return registers_; }
  // Fitted at all (the board can fuse a function off).
  bool present() const { return present_; }
  // Shown in configuration space and decoding: present and not switched off.
  bool visible() const { return config_.visible; }
  void setVisible(bool visible);

  I2cTarget& attach(uint8_t address, I2cDevice& device);
  I2cTarget* target(uint8_t address);
  const std::map<uint8_t, I2cTarget>& targets() const { return targets_; }
  // Runs the bus up to the current virtual time.
  void sync();
  size_t transmitLevel() const { return tx_.size(); }
  // The power went (a power-off or a reset, named by `outcome`): what was queued, on
  // the wire or received and not read is gone.
  void powerLost(const char* outcome);

  // Another master takes the bus now, until `untilNs` (the master inside the SoC that
  // shares bus 4, once the semaphore is its). Both on the bus at once is a collision,
  // a bench error: the host's controller still on the bus now, or starting a transfer
  // before `untilNs`.
  void otherMasterTakes(uint64_t untilNs);
  bool otherMasterHolds() const { return context_.clock().now() < otherMasterUntilNs_; }

  uint64_t nextEventNs() const override { return current_ ? current_->endsAt : kNoEvent; }
  void runUntil(uint64_t t) override;

  std::optional<uint32_t> read(uint32_t offset, unsigned width, AccessNote& note) override;
  bool write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) override;

 private:
  // Configuration space that reads all ones and drops writes while hidden.
  struct ConfigSpace : RegisterBlock {
    using RegisterBlock::RegisterBlock;
    bool visible = true;
    std::optional<uint32_t> read(uint32_t offset, unsigned width, AccessNote& note) override;
    bool write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) override;
  };
  // The home range while the function does not decode it.
  struct Unclaimed : Decoder {
    std::optional<uint32_t> read(uint32_t offset, unsigned width, AccessNote& note) override;
    bool write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) override;
  };

  struct Command {
    uint8_t byte;
    bool read;
    bool stop;
    bool restart;
  };
  enum class Phase { Address, Data, Stop };
  struct InFlight {
    Command command;
    Phase phase;
    uint64_t endsAt;
  };
  // From START to STOP.
  struct Transfer {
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

  void remap();
  bool enabled() const;
  bool masterActive() const { return current_ || transfer_; }
  uint32_t status() const;
  uint64_t bitNs() const;
  void queue(const RegisterWrite& w);
  void switchEnable(const RegisterWrite& w);
  void begin(const Command& command, uint64_t t);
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
  uint8_t function_;
  uint8_t traceBus_;   // the I2C bus number; 0xFF for function 0
  std::string label_;  // "bus 0".."bus 4", "function 0"
  bool present_;
  ConfigSpace config_;
  RegisterBlock registers_;
  Unclaimed unclaimed_;
  std::map<uint8_t, I2cTarget> targets_;
  std::vector<I2cBoardFault> unattachedFaults_;

  std::deque<Command> tx_;
  std::deque<uint8_t> rx_;
  std::optional<InFlight> current_;
  std::optional<Transfer> transfer_;
  bool abort_ = false;
  uint64_t enableSettlesAt_ = 0;
  uint64_t otherMasterUntilNs_ = 0;
};

class I2cControllers {
 public:
  // `pmc` is the power-management controller, whose function-disable register hides
  // controllers.
  I2cControllers(Context& context, const Board& board, RegisterBlock& pmc);
  ~I2cControllers();
  I2cControllers(const I2cControllers&) = delete;
  I2cControllers& operator=(const I2cControllers&) = delete;

  I2cController& bus(uint8_t bus) { return *functions_.at(bus + 1u); }

  // Puts a model on a bus at a 7-bit address; the board's faults for that address
  // apply to it. The model must live as long as the context.
  I2cTarget& attach(uint8_t bus, uint8_t address, I2cDevice& device);
  I2cTarget& target(uint8_t bus, uint8_t address);
  // A plain register device of the board.
  I2cRegisterDevice& registerDevice(uint8_t bus, uint8_t address);
  // Runs every bus up to the current virtual time.
  void sync();
  void powerLost(const char* outcome);

  struct TargetBytes {
    uint8_t bus;
    uint8_t address;
    uint32_t bytes;
  };
  // Every device on the buses and the bytes addressed to it up to now.
  std::vector<TargetBytes> targetBytes();

 private:
  void applyFunctionDisable(uint32_t value);

  std::vector<std::unique_ptr<I2cController>> functions_;
  std::map<std::pair<uint8_t, uint8_t>, std::unique_ptr<I2cRegisterDevice>> devices_;
};

}  // namespace sim
