#include <optional>
#include <string>
#include <vector>

#include "PeiSupport.h"
#include "devices/I2c.h"
#include "hw/RegisterAccess.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;
namespace reg = sim::i2c;

constexpr uint32_t kBus0Config = PciAddress(0, 24, 1, 0);
constexpr uint32_t kBus0Home = 0xFE910000;
constexpr uint32_t kElsewhere = 0xFEA10000;
constexpr uint32_t kFunctionDisable = 0xFED03034;
constexpr uint8_t kDevice = 0x23;
constexpr uint8_t kRegister = 0x0D;

class I2cModel : public BenchTest {
 protected:
  // Bus 0's controller as the driver leaves it, or (running = false) decoding but off.
  sim::Machine& bootConfigured(bool running = true) {
    return boot([&](sim::Board& b) { b.i2c.functions[1] = {true, 0x6, kBus0Home, 0xFE918000, running}; });
  }

  // Programs the target and queues data-and-command words on bus 0's controller.
  void queue(const std::vector<uint16_t>& commands, uint8_t target = kDevice) {
    run([&] {
      MmioWrite32(kBus0Home + reg::TARGET_ADDRESS, target);
      for (uint16_t command : commands) {
        MmioWrite16(kBus0Home + reg::DATA_COMMAND, command);
      }
      return 0;
    });
  }

  sim::I2cController& bus0() { return machine().i2c().bus(0); }

  uint8_t deviceRegister() {
    machine().i2c().sync();
    return static_cast<uint8_t>(machine().i2c().registerDevice(0, kDevice).registers().get(kRegister));
  }

  std::vector<sim::TraceEntry> transfers() {
    machine().i2c().sync();
    return accessesSinceMark(sim::Space::I2c);
  }

  const char* lastMmioName() const { return accessesSinceMark(sim::Space::Mmio).back().name; }
};

// Register byte, then value with STOP; and register byte, then a read with RESTART and STOP.
constexpr uint16_t kWriteRegister = 0x400 | kRegister;
constexpr uint16_t kWriteValueAndStop = 0x200 | 0xC3;
constexpr uint16_t kReadRestartStop = 0x700;

// The register face as the controller's documentation gives it: each register at its
// offset under its trace name, with its reset value and the bits a write of all ones
// stores; a read-only register keeps what it read.
TEST_F(I2cModel, EachRegisterHasItsNameResetValueAndWritableBits) {
  struct Row {
    uint32_t offset;
    const char* name;
    uint32_t reset;  // as read: STATUS shows an empty transmit FIFO
    uint32_t writable;
  };
  const Row rows[] = {
      {0x000, "I2C0.CONTROL", 0x63, 0x7F},          {0x004, "I2C0.TARGET_ADDRESS", 0, 0x13FF},
      {0x014, "I2C0.STD_CLOCK_HIGH", 500, 0xFFFF},  {0x018, "I2C0.STD_CLOCK_LOW", 500, 0xFFFF},
      {0x01C, "I2C0.FAST_CLOCK_HIGH", 125, 0xFFFF}, {0x020, "I2C0.FAST_CLOCK_LOW", 125, 0xFFFF},
      {0x030, "I2C0.INTR_MASK", 0xFFF, 0xFFF},      {0x034, "I2C0.RAW_INTR_STATUS", 0, 0},
      {0x038, "I2C0.RX_THRESHOLD", 0, 0xFF},        {0x03C, "I2C0.TX_THRESHOLD", 0, 0xFF},
      {0x054, "I2C0.CLEAR_TX_ABORT", 0, 0},         {0x070, "I2C0.STATUS", 0x6, 0},
      {0x07C, "I2C0.SDA_HOLD", 1, 0xFFFFFF},        {0x09C, "I2C0.ENABLE_STATUS", 0, 0},
      {0x800, "I2C0.PRIVATE_800", 0, 0xFFFFFFFF},   {0x804, "I2C0.PRIVATE_804", 0, 0xFFFFFFFF},
  };
  bootConfigured(false);
  run([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(MmioRead32(kBus0Home + row.offset), row.reset);
      EXPECT_STREQ(lastMmioName(), row.name);
      MmioWrite32(kBus0Home + row.offset, 0xFFFFFFFF);
      EXPECT_EQ(MmioRead32(kBus0Home + row.offset), (row.reset & ~row.writable) | row.writable);
    }
    // The enable and the data-and-command register, whose writes do more than store:
    // the enable's reset value and both names.
    EXPECT_EQ(MmioRead32(kBus0Home + 0x06C), 0u);
    EXPECT_STREQ(lastMmioName(), "I2C0.ENABLE");
    MmioWrite16(kBus0Home + 0x010, 0);
    EXPECT_STREQ(lastMmioName(), "I2C0.DATA_COMMAND");
    return 0;
  });
}

// Configuration space: the identifiers, then what the earlier stage left in the
// command register and the BARs, under the function's own names.
TEST_F(I2cModel, ConfigurationSpaceNamesItsRegistersAfterTheFunction) {
  struct Row {
    uint32_t offset;
    const char* name;
    uint32_t value;
  };
  const Row rows[] = {
      {0x00, "I2C0_CFG.VID", 0x5042},     {0x02, "I2C0_CFG.DID", 0x0B41},  // 0x0B40 + the function
      {0x04, "I2C0_CFG.CMD", 0x6},        {0x06, "I2C0_CFG.STS", 0},
      {0x10, "I2C0_CFG.BAR0", kBus0Home}, {0x14, "I2C0_CFG.BAR1", 0xFE918000},
  };
  bootConfigured();
  run([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      mark();
      EXPECT_EQ(row.offset < 0x10 ? PciRead16(kBus0Config + row.offset) : PciRead32(kBus0Config + row.offset),
                row.value);
      EXPECT_STREQ(accessesSinceMark().back().name, row.name);
    }
    return 0;
  });
}

TEST_F(I2cModel, TheFunctionDisableBitHidesTheFunctionAndItsBlock) {
  bootConfigured();
  run([this] {
    // Present: identity in configuration space, registers at BAR0.
    EXPECT_EQ(PciRead32(kBus0Config), 0x0B415042u);
    MmioRead32(kBus0Home + reg::STATUS);
    EXPECT_STREQ(lastMmioName(), "I2C0.STATUS");

    // Switched off: configuration space reads all ones and the block reads as unclaimed.
    MmioWrite32(kFunctionDisable, 1u << 25);
    EXPECT_EQ(PciRead32(kBus0Config + reg::PCI_BAR0), 0xFFFFFFFFu);
    EXPECT_EQ(MmioRead32(kBus0Home + reg::STATUS), 0xFFFFFFFFu);
    EXPECT_STREQ(lastMmioName(), "(unclaimed: master abort)");
    // Only that function: bus 1's is still there.
    EXPECT_EQ(PciRead16(PciAddress(0, 24, 2, 0)), 0x5042u);

    // Switched on again it is back where it was.
    MmioWrite32(kFunctionDisable, 0);
    EXPECT_EQ(PciRead32(kBus0Config + reg::PCI_BAR0), kBus0Home);
    MmioRead32(kBus0Home + reg::STATUS);
    EXPECT_STREQ(lastMmioName(), "I2C0.STATUS");
    return 0;
  });
}

TEST_F(I2cModel, Bar0PlacesTheBlockAndMemoryDecodingGatesIt) {
  boot();
  run([this] {
    // Unconfigured: the home range answers all ones, as an unclaimed cycle does.
    EXPECT_EQ(MmioRead32(kBus0Home + reg::STATUS), 0xFFFFFFFFu);
    // BAR0 takes 4 KiB-aligned addresses only.
    PciWrite32(kBus0Config + reg::PCI_BAR0, kElsewhere | 0xFFF);
    EXPECT_EQ(PciRead32(kBus0Config + reg::PCI_BAR0), kElsewhere);

    // Memory decoding on: the block is at BAR0, and the home range stays unclaimed.
    PciWrite32(kBus0Config + reg::PCI_COMMAND, reg::kPciMemorySpace);
    MmioRead32(kElsewhere + reg::STATUS);
    EXPECT_STREQ(lastMmioName(), "I2C0.STATUS");
    EXPECT_EQ(MmioRead32(kBus0Home + reg::STATUS), 0xFFFFFFFFu);

    // BAR0 moves it home; its old place decodes nothing.
    PciWrite32(kBus0Config + reg::PCI_BAR0, kBus0Home);
    MmioRead32(kBus0Home + reg::STATUS);
    EXPECT_STREQ(lastMmioName(), "I2C0.STATUS");
    EXPECT_THROW(MmioRead32(kElsewhere + reg::STATUS), sim::BenchError);

    // Memory decoding off: gone again.
    PciWrite32(kBus0Config + reg::PCI_COMMAND, 0);
    EXPECT_EQ(MmioRead32(kBus0Home + reg::STATUS), 0xFFFFFFFFu);
    return 0;
  });
}

TEST_F(I2cModel, ATransferTakesTheBusTimeOfItsBitsAndTheStatusShowsItMeanwhile) {
  struct Case {
    const char* what;
    uint32_t control;
    std::vector<uint16_t> commands;
    uint64_t bits;
    uint64_t bitNs;  // (high + low count) x 10 ns at reset counts
  };
  const Case cases[] = {
      // [S][addr+W][reg][data][P]
      {"fast write", reg::kControlFastMaster, {kWriteRegister, kWriteValueAndStop}, 10 + 9 + 9 + 1, 2500},
      // [S][addr+W][reg][Sr][addr+R][data][P]
      {"fast read", reg::kControlFastMaster, {kWriteRegister, kReadRestartStop}, 10 + 9 + 10 + 9 + 1, 2500},
      {"standard write", 0x63, {kWriteRegister, kWriteValueAndStop}, 10 + 9 + 9 + 1, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bootConfigured();
    run([&] { return MmioWrite16(kBus0Home + reg::CONTROL, static_cast<uint16_t>(c.control)); });
    mark();
    queue(c.commands);
    uint64_t start = writesSinceMark(sim::Space::Mmio)[1].timeNs;
    uint64_t end = start + c.bits * c.bitNs;

    // Right after queueing: the bus is busy, the second command waits in the FIFO.
    uint32_t status = run([] { return MmioRead32(kBus0Home + reg::STATUS); });
    EXPECT_EQ(status & (reg::kStatusMasterActivity | reg::kStatusTxEmpty), reg::kStatusMasterActivity);
    // Just before the STOP ends, still busy and no transfer finished.
    machine().spend(end - 1 - machine().clock().now());
    EXPECT_NE(bus0().registers().get(reg::STATUS) & reg::kStatusMasterActivity, 0u);
    EXPECT_TRUE(transfers().empty());
    // At its end: idle, and the transfer is in the trace at that very time.
    machine().spend(1);
    ASSERT_EQ(transfers().size(), 1u);
    EXPECT_EQ(transfers()[0].timeNs, end);
    EXPECT_EQ(bus0().registers().get(reg::STATUS) & reg::kStatusMasterActivity, 0u);
  }
}

TEST_F(I2cModel, EnableStatusFollowsTheEnableAndADisabledControllerDropsCommands) {
  bootConfigured(false);
  queue({kWriteRegister});
  // Off: the command went nowhere.
  EXPECT_EQ(bus0().registers().get(reg::STATUS) & reg::kStatusMasterActivity, 0u);
  EXPECT_TRUE(transfers().empty());

  for (uint16_t enable : {1, 0}) {
    run([&] { return MmioWrite16(kBus0Home + reg::ENABLE, enable); });
    // The status shows the change a microsecond later, not at once.
    EXPECT_NE(bus0().registers().get(reg::ENABLE_STATUS), enable);
    machine().spend(1000);
    EXPECT_EQ(bus0().registers().get(reg::ENABLE_STATUS), enable);
  }
}

TEST_F(I2cModel, ADeviceStopsAcknowledgingFromItsNthByte) {
  struct Case {
    uint32_t fromByte;
    const char* detail;
    bool refused;
  };
  const Case cases[] = {
      {1, "bus 0 addr 0x23 nack | S 23+W N P", true},
      {2, "bus 0 addr 0x23 reg 0x0d nack | S 23+W A 0d N P", true},
      {3, "bus 0 addr 0x23 reg 0x0d <- 0xc3 nack | S 23+W A 0d A c3 N P", true},
      {4, "bus 0 addr 0x23 reg 0x0d <- 0xc3 ack | S 23+W A 0d A c3 A P", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from byte " << c.fromByte);
    bootConfigured();
    machine().i2c().target(0, kDevice).stopAcknowledging(c.fromByte);
    queue({kWriteRegister, kWriteValueAndStop});
    machine().spend(1'000'000);
    // The transfer ends at the first refused byte; a refused value is not stored.
    ASSERT_EQ(transfers().size(), 1u);
    EXPECT_EQ(transfers()[0].detail, c.detail);
    EXPECT_EQ(deviceRegister(), c.refused ? 0x5A : 0xC3);
    // A refusal latches the abort.
    EXPECT_EQ(bus0().registers().get(reg::RAW_INTR_STATUS), c.refused ? reg::kRawTxAbort : 0u);
  }

  // "From now": the transfer after the call is refused at its address.
  bootConfigured();
  queue({kWriteRegister, kWriteValueAndStop});
  machine().spend(1'000'000);
  machine().i2c().target(0, kDevice).stopAcknowledging();
  queue({kWriteRegister, kReadRestartStop});
  machine().spend(1'000'000);
  ASSERT_EQ(transfers().size(), 2u);
  EXPECT_EQ(transfers()[1].detail, "bus 0 addr 0x23 nack | S 23+W N P");
}

TEST_F(I2cModel, ARegisterTheDeviceDoesNotHaveIsUndecoded) {
  bootConfigured();
  queue({0x400 | 0x42, kReadRestartStop});
  // The bench stops rather than invent the content of register 0x42, when the bus
  // gets to that byte.
  EXPECT_THROW(machine().spend(1'000'000), sim::BenchError);
}

// What the bus does between two accesses of the module is in the trace between them,
// at its own time, and the device has it, although nothing looked at the controller.
TEST_F(I2cModel, ATransferEndsAtItsTimeWhileTheModuleDoesSomethingElse) {
  bootConfigured();
  queue({kWriteRegister, kWriteValueAndStop});
  uint64_t queuedAt = machine().clock().now();
  // [S][23+W][0d][c3][P] at 2.5 us a bit: 29 bits from the first command's write.
  uint64_t end = queuedAt - 120 + uint64_t{29} * 2500;
  // Port 0x61 has nothing to do with the bus; 200 reads of it take 120 us.
  run([] {
    for (int i = 0; i < 200; i++) {
      IoRead8(0x61);
    }
    return 0;
  });
  const std::vector<sim::TraceEntry> accesses = accessesSinceMark();
  ASSERT_EQ(accesses.size(), 3u + 200u + 1u);
  size_t transferAt = 0;
  for (size_t i = 1; i < accesses.size(); i++) {
    EXPECT_GE(accesses[i].timeNs, accesses[i - 1].timeNs) << "entry " << i;
    if (accesses[i].space == sim::Space::I2c) {
      transferAt = i;
    }
  }
  // The target address, the two commands, the port reads up to the STOP, the
  // transfer, the other reads.
  const sim::TraceEntry& transfer = accesses[transferAt];
  EXPECT_EQ(transfer.timeNs, end);
  EXPECT_EQ(transfer.detail, "bus 0 addr 0x23 reg 0x0d <- 0xc3 ack | S 23+W A 0d A c3 A P");
  EXPECT_LT(accesses[transferAt - 1].timeNs, end);
  EXPECT_EQ(accesses[transferAt - 1].space, sim::Space::Io);
  EXPECT_EQ(accesses[transferAt + 1].space, sim::Space::Io);
  EXPECT_GE(accesses[transferAt + 1].timeNs, end);
  // The device has the value with no access to the controller since.
  EXPECT_EQ(machine().i2c().registerDevice(0, kDevice).registers().get(kRegister), 0xC3u);
}

// A power-off or a reset takes the controller's power: the byte on the wire, the
// commands in its FIFO and what it received unread never arrive, and the trace says so.
TEST_F(I2cModel, APowerOffOrAResetLosesWhatIsInTheFifoAndOnTheWire) {
  struct Case {
    const char* what;
    std::vector<uint16_t> commands;
    uint64_t afterNs;  // from the first command
    void (*cut)();
    sim::Outcome outcome;
    const char* note;
  };
  // Each parks the processor after it, as the module does.
  auto powerOff = [] {
    IoWrite32(0x404, (7u << 10) | (1u << 13));
    HaltForever();
  };
  auto reset = [] {
    IoWrite8(0xCF9, 0x06);
    HaltForever();
  };
  const Case cases[] = {
      // During the address byte: the second command is still queued.
      {"write at its address",
       {kWriteRegister, kWriteValueAndStop},
       10'000,
       powerOff,
       sim::Outcome::PowerOff,
       "bus 0: lost at the power-off: the transfer to addr 0x23 cut off after \"S 23+W\", 1 queued command"},
      // During the value byte: the register pointer is set, the value never stored.
      {"write at its value",
       {kWriteRegister, kWriteValueAndStop},
       50'000,
       reset,
       sim::Outcome::Reset,
       "bus 0: lost at the reset: the transfer to addr 0x23 cut off after \"S 23+W A 0d A\""},
      // Read done, the byte not taken from the receive FIFO.
      {"read not taken",
       {kWriteRegister, kReadRestartStop},
       200'000,
       reset,
       sim::Outcome::Reset,
       "bus 0: lost at the reset: 1 received byte not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bootConfigured();
    queue(c.commands);
    machine().spend(c.afterNs);
    mark();
    auto stop = runUntilStop(c.cut);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->outcome, c.outcome);
    // The write that cut the power, what was lost, the outcome; no transfer.
    const std::vector<sim::TraceEntry> accesses = accessesSinceMark();
    ASSERT_EQ(accesses.size(), 3u);
    EXPECT_EQ(accesses[0].space, sim::Space::Io);
    EXPECT_EQ(accesses[1].space, sim::Space::Bench);
    EXPECT_EQ(accesses[1].detail, c.note);
    EXPECT_STREQ(accesses[2].name, sim::outcomeName(c.outcome));
    // Nothing of it arrives later either.
    machine().spend(1'000'000);
    EXPECT_TRUE(accessesSinceMark(sim::Space::I2c).empty());
    EXPECT_EQ(machine().i2c().registerDevice(0, kDevice).registers().get(kRegister), 0x5Au);
    EXPECT_EQ(bus0().registers().get(reg::STATUS) & (reg::kStatusMasterActivity | reg::kStatusRxNotEmpty), 0u);
  }
}

}  // namespace
