// The register face of the SoC's I2C host controllers: what the processor sees of a
// controller function in configuration space and at BAR0.
//
// PCI device 24 has six functions, 0:24.0..0:24.5; function b + 1 drives I2C bus b
// (0..4), function 0 has no bus. Each function is a configuration space; with memory
// space enabled its 4 KiB register block decodes at BAR0 and moves with it. A function
// that the power-management block's function-disable word hides reads all ones in
// configuration space and its block does not decode; its registers keep their content.
//
// A controller's home range (0xFE900000 + f * 0x10000, 4 KiB, where the firmware
// places its block) that its function does not decode belongs to the SoC's window onto
// the fabric: a read there ends in a master abort and returns all ones, a write is
// dropped. The bench answers it so instead of failing strict mode, because that is
// what the driver meets, and relies on, when a controller is absent or elsewhere.
//
// Each register is one row of a table below (offset, width, name, reset value, the bits
// a write stores); the offsets the code names are looked up there by name, and the
// trace names a register I2C<b>.<name> (I2C<b>_CFG.<name> in configuration space).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "board/I2cBoard.h"
#include "bus/Decoder.h"
#include "bus/PciSpace.h"
#include "bus/RegisterBlock.h"
#include "devices/I2cFaults.h"
#include "devices/I2cWire.h"

namespace sim {

class Context;

namespace i2c {

// Fields of the registers below, by register.
constexpr uint16_t kDeviceIdBase = 0x0B40;  // DID: + function
constexpr uint16_t kPciMemorySpace = 1u << 1;
constexpr uint32_t kCommandWritable = 0x0006;  // CMD: memory space, bus master
constexpr uint32_t kBarAddress = 0xFFFFF000;   // 4 KiB memory BARs

constexpr uint32_t kControlReset = 0x63;       // master, standard speed, restarts, slave disabled
constexpr uint32_t kControlFastMaster = 0x65;  // master, fast speed, restarts, slave disabled
constexpr uint32_t kControlSpeedShift = 1;
constexpr uint32_t kControlSpeedMask = 0x3;
constexpr uint32_t kSpeedStandard = 1;
constexpr uint32_t kTargetAddressBits = 0x3FF;
constexpr uint32_t kTargetAddress7Bits = 0x7F;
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

constexpr uint32_t kReadOnly = 0;  // no bit a write stores

// Configuration space of a controller function.
inline constexpr RegisterSpec kConfigRegisters[] = {
    {0x00, 2, "VID", kSocVendorId, kReadOnly},
    {0x02, 2, "DID", kDeviceIdBase, kReadOnly},  // the function number is added
    // Bit 1: memory space, the register block decodes at BAR0. Bit 2: bus master.
    {0x04, 2, "CMD", 0, kCommandWritable},
    {0x06, 2, "STS", 0, kReadOnly},
    {0x10, 4, "BAR0", 0, kBarAddress},  // the register block
    {0x14, 4, "BAR1", 0, kBarAddress},
};

// The register block at BAR0. Reset values are this controller's own; the SCL counts
// give 100 and 400 kHz.
inline constexpr RegisterSpec kControllerRegisters[] = {
    // Bit 0 master, bits 2..1 speed (1 standard, otherwise fast), bit 5 restarts
    // allowed, bit 6 slave disabled.
    {0x000, 4, "CONTROL", kControlReset, 0x7F},
    // Bits 9..0 with bit 12 (10-bit addressing), else bits 6..0; taken at each START
    // and RESTART.
    {0x004, 4, "TARGET_ADDRESS", 0, kTargetAddressBits | kTargetTenBit},
    // A write queues [10 restart][9 stop][8 read][7..0 byte]; a read pops the receive FIFO.
    {0x010, 4, "DATA_COMMAND", 0, kReadOnly},
    // SCL high and low counts of standard and fast speed, in cycles of the 100 MHz
    // controller clock.
    {0x014, 4, "STD_CLOCK_HIGH", 500, 0xFFFF},
    {0x018, 4, "STD_CLOCK_LOW", 500, 0xFFFF},
    {0x01C, 4, "FAST_CLOCK_HIGH", 125, 0xFFFF},
    {0x020, 4, "FAST_CLOCK_LOW", 125, 0xFFFF},
    // Stored only: no interrupt reaches the processor in this phase.
    {0x030, 4, "INTR_MASK", 0xFFF, 0xFFF},
    // Bit 6: transmit abort, latched until CLEAR_TX_ABORT is read.
    {0x034, 4, "RAW_INTR_STATUS", 0, kReadOnly},
    // FIFO thresholds, stored only.
    {0x038, 4, "RX_THRESHOLD", 0, 0xFF},
    {0x03C, 4, "TX_THRESHOLD", 0, 0xFF},
    // A read clears the transmit abort, and reads 1 if there was one.
    {0x054, 4, "CLEAR_TX_ABORT", 0, kReadOnly},
    // Bit 0 switches the controller on.
    {0x06C, 4, "ENABLE", 0, 0x1},
    // Bit 0 activity, 1 TX FIFO not full, 2 TX FIFO empty, 3 RX FIFO not empty, 4 RX
    // FIFO full, 5 master activity.
    {0x070, 4, "STATUS", 0, kReadOnly},
    {0x07C, 4, "SDA_HOLD", 1, 0xFFFFFF},  // stored only
    // Bit 0 follows ENABLE 1 us later (under the board's fault it keeps its power-on
    // value instead).
    {0x09C, 4, "ENABLE_STATUS", 0, kReadOnly},
    // Private registers of the SoC's controllers, stored only.
    {0x800, 4, "PRIVATE_800", 0},
    {0x804, 4, "PRIVATE_804", 0},
};

// The offset of the row named `name`; a name the table does not have does not compile.
consteval uint32_t offsetIn(std::span<const RegisterSpec> rows, std::string_view name) {
  for (const RegisterSpec& row : rows) {
    if (name == row.name) {
      return row.offset;
    }
  }
  throw "no register of that name";
}
consteval uint32_t configOffset(std::string_view name) { return offsetIn(kConfigRegisters, name); }
consteval uint32_t registerOffset(std::string_view name) { return offsetIn(kControllerRegisters, name); }

// The offsets that the model and its tests name.
constexpr uint32_t PCI_DEVICE_ID = configOffset("DID");
constexpr uint32_t PCI_COMMAND = configOffset("CMD");
constexpr uint32_t PCI_BAR0 = configOffset("BAR0");
constexpr uint32_t PCI_BAR1 = configOffset("BAR1");

constexpr uint32_t CONTROL = registerOffset("CONTROL");
constexpr uint32_t TARGET_ADDRESS = registerOffset("TARGET_ADDRESS");
constexpr uint32_t DATA_COMMAND = registerOffset("DATA_COMMAND");
constexpr uint32_t STD_CLOCK_HIGH = registerOffset("STD_CLOCK_HIGH");
constexpr uint32_t STD_CLOCK_LOW = registerOffset("STD_CLOCK_LOW");
constexpr uint32_t FAST_CLOCK_HIGH = registerOffset("FAST_CLOCK_HIGH");
constexpr uint32_t FAST_CLOCK_LOW = registerOffset("FAST_CLOCK_LOW");
constexpr uint32_t RAW_INTR_STATUS = registerOffset("RAW_INTR_STATUS");
constexpr uint32_t CLEAR_TX_ABORT = registerOffset("CLEAR_TX_ABORT");
constexpr uint32_t ENABLE = registerOffset("ENABLE");
constexpr uint32_t STATUS = registerOffset("STATUS");
constexpr uint32_t ENABLE_STATUS = registerOffset("ENABLE_STATUS");
constexpr uint32_t PRIVATE_804 = registerOffset("PRIVATE_804");

constexpr uint32_t kBlockSize = 0x1000;
constexpr uint32_t kFifoDepth = 8;

// Where the firmware places the block of function f.
constexpr uint32_t homeAddress(uint32_t function) { return 0xFE900000 + function * 0x10000; }

}  // namespace i2c

// One controller function: its configuration space and its register block (this
// object is what the memory space maps at BAR0), in front of the wire of its bus.
class I2cController : public Decoder {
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

  // The devices on the bus.
  I2cTarget& attach(uint8_t address, I2cDevice& device) { return wire_.attach(address, device); }
  I2cTarget* target(uint8_t address) { return wire_.target(address); }
  const std::map<uint8_t, I2cTarget>& targets() const { return wire_.targets(); }
  // Runs the bus up to the current virtual time.
  void sync() { wire_.sync(); }
  size_t transmitLevel() const { return wire_.transmitLevel(); }
  // The power went (a power-off or a reset, named by `outcome`): what was queued, on
  // the wire or received and not read is gone.
  void powerLost(const char* outcome) { wire_.powerLost(outcome); }

  // Another master takes the bus now, until `untilNs` (see I2cWire::otherMasterTakes).
  void otherMasterTakes(uint64_t untilNs) { wire_.otherMasterTakes(untilNs); }
  bool otherMasterHolds() const;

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

  void remap();
  bool enabled() const;
  uint32_t status() const;
  uint32_t enableStatus() const;
  void queue(const RegisterWrite& w);
  void switchEnable(const RegisterWrite& w);

  Context& context_;
  uint8_t function_;
  bool present_;
  ConfigSpace config_;
  RegisterBlock registers_;
  Unclaimed unclaimed_;
  I2cBusFaults faults_;
  I2cWire wire_;
  uint64_t enableSettlesAt_ = 0;
};

}  // namespace sim
