#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Delay.h"
#include "I2c.h"
#include "devices/I2c.h"
#include "hw/RegisterAccess.h"
#include "i2c/I2cController.h"
#include "pi/PublishedValues.h"
#include "support/AccessSequence.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;
namespace reg = sim::i2c;

// Bus 0 is function 0:24.1; the driver places its block at 0xFE910000.
constexpr uint32_t kBus0Config = kPciExpressBase + PciAddress(0, 24, 1, 0);
constexpr uint32_t kBus0Block = 0xFE910000;
constexpr uint32_t kFunctionDisable = 0xFED03034;
constexpr uint32_t kBus0DisableBit = 1u << 25;

// The board's device on bus 0 and the register the module reads there.
constexpr uint8_t kDevice = 0x23;
constexpr uint8_t kRegister = 0x0D;
constexpr uint8_t kRegisterReset = 0x5A;
constexpr uint8_t kAbsentDevice = 0x50;

// Every bounded wait of the driver: 10,000 polls of 10 us.
constexpr uint32_t kPollLimit = 10'000;
constexpr uint64_t kPollBoundNs = uint64_t{kPollLimit} * 10'000;

// A value the driver must not touch on failure.
constexpr uint8_t kUntouched = 0xEE;

// One memory access of a table; a read's value is left out.
Access W(uint32_t address, uint64_t value, uint8_t width) { return mmioWrite(address, value, width); }
Access R(uint32_t address, uint8_t width) { return mmioRead(address, width); }

class I2cController : public BenchTest {
 protected:
  // Lets the bus finish what the driver queued, then brings the model up to date.
  void settle() {
    machine().spend(1'000'000);
    machine().i2c().sync();
  }

  uint8_t deviceRegister(uint8_t bus, uint8_t address, uint8_t r) {
    machine().i2c().sync();
    return static_cast<uint8_t>(machine().i2c().registerDevice(bus, address).registers().get(r));
  }

  // The transfers since the mark, once the bus has finished them.
  std::vector<std::string> transfers() {
    settle();
    std::vector<std::string> details;
    for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::I2c)) {
      details.emplace_back(e.detail);
    }
    return details;
  }

  size_t reads(uint32_t address, uint8_t width) const {
    size_t count = 0;
    for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Mmio)) {
      count += !e.write && e.address == address && e.width == width;
    }
    return count;
  }

  // A register of bus 0's controller as of now.
  uint32_t bus0(uint32_t offset) {
    machine().i2c().sync();
    return machine().i2c().bus(0).registers().get(offset);
  }
};

// A controller configured as the driver leaves it: BARs at the driver's addresses,
// memory decoding and bus mastering on, running.
void configured(sim::Board& b) { b.i2c.functions[1] = {true, 0x6, kBus0Block, 0xFE918000, true}; }

TEST_F(I2cController, ReadsAndWritesARegisterOfADeviceOnEachBus) {
  struct Case {
    uint8_t bus;
    uint8_t address;
    uint8_t reg;
    const char* read;
    const char* write;
    const char* readBack;
  };
  const Case cases[] = {
      {0, 0x23, 0x0D, "bus 0 addr 0x23 reg 0x0d -> 0x5a ack | S 23+W A 0d A Sr 23+R A 5a N P",
       "bus 0 addr 0x23 reg 0x0d <- 0xc3 ack | S 23+W A 0d A c3 A P",
       "bus 0 addr 0x23 reg 0x0d -> 0xc3 ack | S 23+W A 0d A Sr 23+R A c3 N P"},
      {1, 0x39, 0x20, "bus 1 addr 0x39 reg 0x20 -> 0x5a ack | S 39+W A 20 A Sr 39+R A 5a N P",
       "bus 1 addr 0x39 reg 0x20 <- 0xc3 ack | S 39+W A 20 A c3 A P",
       "bus 1 addr 0x39 reg 0x20 -> 0xc3 ack | S 39+W A 20 A Sr 39+R A c3 N P"},
      {2, 0x2A, 0x11, "bus 2 addr 0x2a reg 0x11 -> 0x5a ack | S 2a+W A 11 A Sr 2a+R A 5a N P",
       "bus 2 addr 0x2a reg 0x11 <- 0xc3 ack | S 2a+W A 11 A c3 A P",
       "bus 2 addr 0x2a reg 0x11 -> 0xc3 ack | S 2a+W A 11 A Sr 2a+R A c3 N P"},
      {3, 0x3B, 0x22, "bus 3 addr 0x3b reg 0x22 -> 0x5a ack | S 3b+W A 22 A Sr 3b+R A 5a N P",
       "bus 3 addr 0x3b reg 0x22 <- 0xc3 ack | S 3b+W A 22 A c3 A P",
       "bus 3 addr 0x3b reg 0x22 -> 0xc3 ack | S 3b+W A 22 A Sr 3b+R A c3 N P"},
      {4, 0x5E, 0x43, "bus 4 addr 0x5e reg 0x43 -> 0x5a ack | S 5e+W A 43 A Sr 5e+R A 5a N P",
       "bus 4 addr 0x5e reg 0x43 <- 0xc3 ack | S 5e+W A 43 A c3 A P",
       "bus 4 addr 0x5e reg 0x43 -> 0xc3 ack | S 5e+W A 43 A Sr 5e+R A c3 N P"},
  };
  // Bus b is function 0:24.(b+1), its BARs at 0xFE910000 + b x 0x10000 and 0x8000 above.
  const uint32_t bar0[] = {0xFE910000, 0xFE920000, 0xFE930000, 0xFE940000, 0xFE950000};
  const uint32_t bar1[] = {0xFE918000, 0xFE928000, 0xFE938000, 0xFE948000, 0xFE958000};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bus " << int{c.bus});
    // Every bus's function disabled at power-on, and bit 0, another function's.
    constexpr uint32_t kAllBusesDisabled = 0x1Fu << 25 | 0x1;
    boot([&](sim::Board& b) {
      if (c.bus != 0) {
        b.i2c.devices.push_back({c.bus, c.address, "DEV", {{c.reg, "REG", kRegisterReset}}});
      }
      b.functionDisable = kAllBusesDisabled;
    });
    uint8_t value = 0;
    EXPECT_EQ(run([&] { return I2cReadByte(c.bus, c.address, c.reg, &value); }), published::EFI_SUCCESS);
    // The register's content arrives in the caller's byte.
    EXPECT_EQ(value, kRegisterReset);

    const uint8_t written = 0xC3;
    EXPECT_EQ(run([&] { return I2cWriteByte(c.bus, c.address, c.reg, &written); }), published::EFI_SUCCESS);
    settle();
    // The device register holds the written value once the bus has carried it.
    EXPECT_EQ(deviceRegister(c.bus, c.address, c.reg), written);
    // Reading it back returns the new content.
    EXPECT_EQ(run([&] { return I2cReadByte(c.bus, c.address, c.reg, &value); }), published::EFI_SUCCESS);
    EXPECT_EQ(value, written);

    // On the wire: a read turns round with a RESTART and ends with NACK, STOP; a write
    // is register and value in one transfer.
    EXPECT_EQ(transfers(), (std::vector<std::string>{c.read, c.write, c.readBack}));
    // The commands reach the bus's own controller block, placed by the first transfer
    // through the function's own configuration space.
    const uint32_t config = kPciExpressBase + PciAddress(0, 24, c.bus + 1, 0);
    EXPECT_TRUE(inOrder({mmioWrite(config + 0x10, bar0[c.bus], 4), mmioWrite(config + 0x14, bar1[c.bus], 4),
                         mmioWrite(bar0[c.bus] + reg::DATA_COMMAND, 0x400u | c.reg, 2)}));
    EXPECT_EQ(machine().i2c().bus(c.bus).config().get(reg::PCI_BAR0), bar0[c.bus]);
    EXPECT_EQ(machine().i2c().bus(c.bus).config().get(reg::PCI_BAR1), bar1[c.bus]);
    // Bus b's function-disable bit is bit 25 + b: the first transfer clears it alone,
    // once; the other buses stay disabled.
    std::vector<sim::TraceEntry> disables = writesSinceMark(sim::Space::Mmio);
    std::erase_if(disables, [](const sim::TraceEntry& e) { return e.address != kFunctionDisable; });
    EXPECT_TRUE(
        sameAccesses(disables, accessLines({W(kFunctionDisable, kAllBusesDisabled & ~(1u << (25 + c.bus)), 4)})));
  }
}

TEST_F(I2cController, FirstTransferOnAnUnconfiguredControllerEnablesAndInitialisesItInOrder) {
  // Bit 0 and bus 1's bit belong to other functions and must survive. The
  // power-management block's base register has all its low 9 (flag) bits set: they are
  // no part of the address.
  boot([](sim::Board& b) {
    b.functionDisable = kBus0DisableBit | kBus0DisableBit << 1 | 0x1;
    b.pmcBar = 0xFED031FF;
  });
  // The delay service's measurement of the TSC, out of the way.
  run([] { return GetTscFrequency(); });
  mark();
  uint8_t value = 0;
  EXPECT_EQ(run([&] { return I2cReadByte(0, kDevice, kRegister, &value); }), published::EFI_SUCCESS);
  EXPECT_EQ(value, kRegisterReset);

  // The first half access by access, up to its register byte: BAR0 read back, the
  // function enabled (bits 0 and 26 kept), present, decoding off, so BARs and command
  // programmed; the private registers 0x804 then 0x800; the bus idle; switched off and
  // acknowledged; timing, target, thresholds, control; switched on and acknowledged;
  // the stale abort cleared; the FIFO polled. The disabled controller's status is off
  // at the first poll; once switched on, its status follows 1 us later, at the second
  // poll, a 10 us delay on.
  const uint32_t b = kBus0Block;
  const std::vector<sim::TraceEntry> accesses = accessesSinceMark(sim::Space::Mmio);
  const std::vector<sim::TraceEntry> firstHalf = upTo(accesses, accessLine(W(b + 0x10, 0x400u | kRegister, 2)));
  EXPECT_TRUE(sameAccesses(firstHalf, accessLines({
                                          R(kBus0Config + 0x10, 4),
                                          R(kPciExpressBase + PciAddress(0, 31, 0, 0x44), 4),
                                          R(kFunctionDisable, 4),
                                          W(kFunctionDisable, kBus0DisableBit << 1 | 0x1, 4),
                                          R(kBus0Config + 0x00, 4),
                                          R(kBus0Config + 0x04, 4),
                                          W(kBus0Config + 0x10, 0xFE910000, 4),
                                          W(kBus0Config + 0x14, 0xFE918000, 4),
                                          W(kBus0Config + 0x04, 0x6, 4),
                                          W(b + 0x804, 0x3, 4),
                                          W(b + 0x800, 0x80020003, 4),
                                          R(b + 0x70, 4),
                                          W(b + 0x6C, 0, 2),
                                          R(b + 0x9C, 2),
                                          W(b + 0x14, 532, 2),
                                          W(b + 0x18, 626, 2),
                                          W(b + 0x1C, 80, 2),
                                          W(b + 0x20, 173, 2),
                                          W(b + 0x7C, 50, 4),
                                          W(b + 0x30, 0, 2),
                                          W(b + 0x04, kDevice, 2),
                                          W(b + 0x38, 0, 2),
                                          W(b + 0x3C, 0, 2),
                                          W(b + 0x00, 0x65, 2),
                                          W(b + 0x6C, 1, 2),
                                          R(b + 0x9C, 2),
                                          R(b + 0x9C, 2),
                                          R(b + 0x54, 2),
                                          R(b + 0x70, 2),
                                          R(b + 0x34, 2),
                                          W(b + 0x10, 0x400u | kRegister, 2),
                                      })));
  // The second half finds the controller configured and writes only the target
  // before its read command.
  std::vector<sim::TraceEntry> secondHalfWrites(accesses.begin() + static_cast<ptrdiff_t>(firstHalf.size()),
                                                accesses.end());
  std::erase_if(secondHalfWrites, [](const sim::TraceEntry& e) { return !e.write; });
  EXPECT_TRUE(sameAccesses(secondHalfWrites, accessLines({W(b + 0x04, kDevice, 4), W(b + 0x10, 0x700, 2)})));
  // The controller is left visible, decoding at its BAR0 and running in fast master mode.
  EXPECT_TRUE(machine().i2c().bus(0).visible());
  EXPECT_EQ(bus0(reg::CONTROL), 0x65u);
  EXPECT_EQ(bus0(reg::ENABLE_STATUS), 1u);
}

// A controller whose enable status never follows its enable bit costs the full
// 10,000 polls of the wait that cannot end, once per initialisation, and is used
// anyway: the transfer goes ahead and reaches the device.
TEST_F(I2cController, AnEnableStatusThatNeverFollowsCostsTheFullWaitAndTheTransferGoesAhead) {
  struct Case {
    const char* what;
    bool poweredOnEnabled;  // what the stuck status keeps showing
  };
  const Case cases[] = {{"stuck off: the wait after switching on runs out", false},
                        {"stuck on: the wait after switching off runs out", true}};
  const uint32_t b = kBus0Block;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boot([&](sim::Board& board) { board.i2c.functions[1] = {true, 0, 0, 0, c.poweredOnEnabled, true}; });
    // The delay service measures the TSC on its first use; out of the way first.
    run([] { return GetTscFrequency(); });
    mark();
    const uint8_t value = 0xC3;
    uint64_t start = machine().clock().now();
    EXPECT_EQ(run([&] { return I2cWriteByte(0, kDevice, kRegister, &value); }), published::EFI_SUCCESS);
    EXPECT_GE(machine().clock().now() - start, kPollBoundNs);

    // From the switch-off to the register byte, every access: the status read that
    // ends the wait at once is the only one on its side, the one that never ends has
    // all 10,000 (each a 10 us delay apart) and goes on.
    std::vector<Access> expected = {W(b + 0x6C, 0, 2)};
    expected.insert(expected.end(), c.poweredOnEnabled ? kPollLimit : 1, R(b + 0x9C, 2));
    expected.insert(expected.end(), {W(b + 0x14, 532, 2), W(b + 0x18, 626, 2), W(b + 0x1C, 80, 2), W(b + 0x20, 173, 2),
                                     W(b + 0x7C, 50, 4), W(b + 0x30, 0, 2), W(b + 0x04, kDevice, 2), W(b + 0x38, 0, 2),
                                     W(b + 0x3C, 0, 2), W(b + 0x00, 0x65, 2), W(b + 0x6C, 1, 2)});
    expected.insert(expected.end(), c.poweredOnEnabled ? 1 : kPollLimit, R(b + 0x9C, 2));
    expected.insert(expected.end(),
                    {R(b + 0x54, 2), R(b + 0x70, 2), R(b + 0x34, 2), W(b + 0x10, 0x400u | kRegister, 2)});
    EXPECT_TRUE(sameAccesses(
        fromTo(accessesSinceMark(sim::Space::Mmio), accessLine(expected.front()), accessLine(expected.back())),
        accessLines(expected)));
    EXPECT_EQ(transfers(), (std::vector<std::string>{"bus 0 addr 0x23 reg 0x0d <- 0xc3 ack | S 23+W A 0d A c3 A P"}));
  }
}

TEST_F(I2cController, MemoryDecodingAlreadyOnKeepsTheBarsAnEarlierStageChose) {
  // Elsewhere, and one 4 KiB page above the driver's block: neither is its address.
  for (uint32_t bar0 : {0xFEA10000u, 0xFE911000u}) {
    SCOPED_TRACE(testing::Message() << std::hex << "BAR0 0x" << bar0);
    boot([&](sim::Board& b) { b.i2c.functions[1] = {true, 0x2, bar0, 0xFEA18000, false}; });
    uint8_t value = kUntouched;
    EFI_STATUS status = run([&] { return I2cReadByte(0, kDevice, kRegister, &value); });

    // No configuration write at all: BARs and command stay as they were. The function
    // was not disabled, so its bit is not written either; only the private registers
    // are, at the driver's address, 0x804 first.
    EXPECT_TRUE(sameAccesses(writesSinceMark(sim::Space::Mmio),
                             accessLines({W(kBus0Block + 0x804, 3, 4), W(kBus0Block + 0x800, 0x80020003, 4)})));
    sim::RegisterBlock& config = machine().i2c().bus(0).config();
    EXPECT_EQ(config.get(reg::PCI_BAR0), bar0);
    EXPECT_EQ(config.get(reg::PCI_BAR1), 0xFEA18000u);
    EXPECT_EQ(config.get(reg::PCI_COMMAND), 0x2u);
    // That address is not where this controller decodes: the block itself stays
    // untouched, the accesses read all ones, and the operation fails.
    EXPECT_EQ(bus0(reg::PRIVATE_804), 0u);
    EXPECT_EQ(status, published::EFI_DEVICE_ERROR);
    EXPECT_EQ(value, kUntouched);
  }
}

TEST_F(I2cController, MemoryDecodingOffProgramsTheBarsThoughBusMasteringIsOn) {
  // Bit 2 of the command, bus mastering, set by an earlier stage; bit 1 clear.
  boot([](sim::Board& b) { b.i2c.functions[1] = {true, 0x4, 0, 0, false}; });
  uint8_t value = kUntouched;
  EXPECT_EQ(run([&] { return I2cReadByte(0, kDevice, kRegister, &value); }), published::EFI_SUCCESS);
  EXPECT_EQ(value, kRegisterReset);
  // Only memory decoding decides: both BARs and the command are written, in order.
  EXPECT_TRUE(inOrder({mmioRead(kBus0Config + 0x04, 4), mmioWrite(kBus0Config + 0x10, 0xFE910000, 4),
                       mmioWrite(kBus0Config + 0x14, 0xFE918000, 4), mmioWrite(kBus0Config + 0x04, 0x6, 4)}));
  EXPECT_EQ(machine().i2c().bus(0).config().get(reg::PCI_COMMAND), 0x6u);
}

// Status bits beside the ones the driver reads, forced by the test: they change nothing.
TEST_F(I2cController, ARawInterruptOtherThanTheTransmitAbortIsNoAbort) {
  boot();
  // Bit 7, next to the abort's bit 6, set throughout.
  machine().i2c().bus(0).registers().liveValue(reg::RAW_INTR_STATUS, [] { return 1u << 7; });
  uint8_t value = kUntouched;
  EXPECT_EQ(run([&] { return I2cReadByte(0, kDevice, kRegister, &value); }), published::EFI_SUCCESS);
  EXPECT_EQ(value, kRegisterReset);
  const uint8_t written = 0xC3;
  EXPECT_EQ(run([&] { return I2cWriteByte(0, kDevice, kRegister, &written); }), published::EFI_SUCCESS);
  EXPECT_EQ(transfers(),
            (std::vector<std::string>{"bus 0 addr 0x23 reg 0x0d -> 0x5a ack | S 23+W A 0d A Sr 23+R A 5a N P",
                                      "bus 0 addr 0x23 reg 0x0d <- 0xc3 ack | S 23+W A 0d A c3 A P"}));
  // No abort was cleared.
  EXPECT_EQ(reads(kBus0Block + 0x54, 2), 1u);
}

// The wait for the bus to go idle after the controller was enabled: a check, then a
// 10 us wait while master activity shows, and no check after the 10,000th wait.
TEST_F(I2cController, TheWaitForTheBusToGoIdleChecks10000Times) {
  struct Case {
    uint32_t busyChecks;  // checks that find master activity
    EFI_STATUS status;
  };
  const Case cases[] = {{kPollLimit - 1, published::EFI_SUCCESS},
                        {kPollLimit, published::EFI_DEVICE_ERROR},
                        {kPollLimit + 1, published::EFI_DEVICE_ERROR}};
  const uint32_t b = kBus0Block;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.busyChecks << " busy checks");
    boot();
    // The delay service's measurement of the TSC, out of the way.
    run([] { return GetTscFrequency(); });
    mark();
    uint32_t checks = 0;
    machine().i2c().bus(0).registers().liveValue(reg::STATUS, [&checks, &c] {
      return ++checks <= c.busyChecks ? reg::kStatusMasterActivity : reg::kStatusTxNotFull | reg::kStatusTxEmpty;
    });
    EXPECT_EQ(run([] { return I2cInitialize(0, kDevice); }), c.status);
    // At most 10,000 checks; idle at the last, the controller is switched off and
    // initialised; still busy, nothing more is written.
    std::vector<sim::TraceEntry> accesses =
        fromTo(accessesSinceMark(sim::Space::Mmio), accessLine(R(b + 0x70, 4)), accessLine(W(b + 0x6C, 0, 2)));
    std::vector<Access> expected(kPollLimit, R(b + 0x70, 4));
    if (c.status == published::EFI_SUCCESS) {
      expected.push_back(W(b + 0x6C, 0, 2));
      EXPECT_TRUE(sameAccesses(accesses, accessLines(expected)));
    } else {
      EXPECT_TRUE(accesses.empty());
      EXPECT_EQ(reads(b + 0x70, 4), kPollLimit);
      const std::vector<sim::TraceEntry> all = accessesSinceMark(sim::Space::Mmio);
      ASSERT_FALSE(all.empty());
      EXPECT_TRUE(sameAccesses({all.back()}, accessLines({R(b + 0x70, 4)})));
    }
  }
}

TEST_F(I2cController, ActivityOtherThanTheMastersIsNoBusyBus) {
  boot();
  // Transmit FIFO empty, and bit 6, next to master activity's bit 5, set throughout.
  machine().i2c().bus(0).registers().liveValue(reg::STATUS,
                                               [] { return reg::kStatusTxNotFull | reg::kStatusTxEmpty | 1u << 6; });
  // The wait before the controller is switched off ends at its first poll ...
  EXPECT_EQ(run([] { return I2cInitialize(0, kDevice); }), published::EFI_SUCCESS);
  EXPECT_EQ(reads(kBus0Block + 0x70, 4), 1u);
  EXPECT_EQ(bus0(reg::CONTROL), 0x65u);
  // ... and so does the wait for the bus to go idle.
  mark();
  EXPECT_EQ(run([] { return I2cWaitForIdle(0); }), published::EFI_SUCCESS);
  EXPECT_EQ(reads(kBus0Block + 0x70, 4), 1u);
}

TEST_F(I2cController, AStatusWithoutItsReceiveBitHasNoByteToRead) {
  boot([](sim::Board& b) { configured(b); });
  // Bit 4, next to the receive FIFO's bit 3, set throughout; bit 3 never.
  machine().i2c().bus(0).registers().liveValue(reg::STATUS,
                                               [] { return reg::kStatusTxNotFull | reg::kStatusTxEmpty | 1u << 4; });
  uint8_t value = kUntouched;
  EXPECT_EQ(run([&] { return I2cReadByte(0, kDevice, kRegister, &value); }), published::EFI_DEVICE_ERROR);
  EXPECT_EQ(value, kUntouched);
  // The register byte and the read command went out; the data register was never read.
  EXPECT_TRUE(sameAccesses(writesSinceMark(sim::Space::Mmio),
                           accessLines({W(kBus0Block + 0x04, kDevice, 4), W(kBus0Block + 0x10, 0x400u | kRegister, 2),
                                        W(kBus0Block + 0x04, kDevice, 4), W(kBus0Block + 0x10, 0x700, 2)})));
  EXPECT_EQ(reads(kBus0Block + 0x10, 2), 0u);
}

TEST_F(I2cController, ASecondCallOnAConfiguredControllerWritesOnlyTheTargetBeforeItsByte) {
  boot();
  countDelaysInTicks();
  uint8_t value = 0;
  run([&] { return I2cReadByte(0, kDevice, kRegister, &value); });
  settle();
  mark();
  EXPECT_EQ(run([&] { return I2cReadByte(0, kDevice, 0x05, &value); }), published::EFI_SUCCESS);
  EXPECT_EQ(value, 0x01);

  // Each half: BAR0 read back and the target written. The register byte is queued at
  // once after the poll that found room, then given 2 us; the read command is queued
  // after the abort and room polls.
  const std::vector<std::string> expected = {
      accessLine(R(kBus0Config + 0x10, 4)),       accessLine(W(kBus0Block + 0x04, kDevice, 4)),
      accessLine(R(kBus0Block + 0x70, 2)),        accessLine(R(kBus0Block + 0x34, 2)),
      accessLine(W(kBus0Block + 0x10, 0x405, 2)), waitLine(2),
      accessLine(R(kBus0Config + 0x10, 4)),       accessLine(W(kBus0Block + 0x04, kDevice, 4)),
      accessLine(R(kBus0Block + 0x34, 2)),        accessLine(R(kBus0Block + 0x70, 2)),
      accessLine(W(kBus0Block + 0x10, 0x700, 2)),
  };
  std::vector<std::string> lines = linesWithDelays(accessesSinceMark(), {sim::Space::Mmio});
  lines.resize(std::min(lines.size(), expected.size()));
  EXPECT_TRUE(sameLines(lines, expected));
  // Nothing but the target, the register byte and the read command is written.
  EXPECT_TRUE(sameAccesses(writesSinceMark(sim::Space::Mmio),
                           accessLines({W(kBus0Block + 0x04, kDevice, 4), W(kBus0Block + 0x10, 0x405, 2),
                                        W(kBus0Block + 0x04, kDevice, 4), W(kBus0Block + 0x10, 0x700, 2)})));
}

TEST_F(I2cController, ABusAbove4OrAnAddressAbove0x3ffIsRejectedBeforeAnyAccess) {
  uint8_t value = kUntouched;
  const std::function<EFI_STATUS()> calls[] = {
      [] { return I2cInitialize(5, 0x23); },
      [] { return I2cInitialize(0xFF, 0x23); },
      [] { return I2cInitialize(0, 0x400); },
      [] { return I2cInitialize(4, 0xFFFF); },
      [&] { return I2cReadByte(5, kDevice, kRegister, &value); },
      [&] { return I2cWriteByte(9, kDevice, kRegister, &value); },
      [&] { return I2cSendByte(5, kDevice, &value, true, true); },
      [&] { return I2cReceiveByte(5, kDevice, &value); },
  };
  for (size_t i = 0; i < std::size(calls); i++) {
    SCOPED_TRACE(testing::Message() << "call " << i);
    boot();
    EXPECT_EQ(run(calls[i]), published::EFI_INVALID_PARAMETER);
    // No register of any controller, nor any configuration register, is touched.
    EXPECT_TRUE(accessesSinceMark(sim::Space::Mmio).empty());
    EXPECT_EQ(value, kUntouched);
  }
}

TEST_F(I2cController, AFunctionThatStaysAbsentFailsAfterTheFullWaitForTheBusToGoIdle) {
  // Fused off: clearing its function-disable bit does not bring it back.
  boot([](sim::Board& b) {
    b.functionDisable = kBus0DisableBit;
    b.i2c.functions[1].present = false;
  });
  uint8_t value = kUntouched;
  uint64_t start = machine().clock().now();
  EXPECT_EQ(run([&] { return I2cReadByte(0, kDevice, kRegister, &value); }), published::EFI_DEVICE_ERROR);
  EXPECT_EQ(value, kUntouched);

  // The driver tried: the bit is cleared, configuration space still reads all ones,
  // so nothing else is configured.
  EXPECT_TRUE(sameAccesses(writesSinceMark(sim::Space::Mmio), accessLines({W(kFunctionDisable, 0, 4)})));
  EXPECT_TRUE(inOrder({{sim::Space::Mmio, false, kBus0Config, 0xFFFFFFFFu, 4}}));
  // The unanswered block reads all ones: master activity never clears, so the wait
  // runs its full 10,000 polls of 10 us ...
  EXPECT_EQ(reads(kBus0Block + 0x70, 4), kPollLimit);
  EXPECT_GE(machine().clock().now() - start, kPollBoundNs);
  // ... and the first poll of the transfer sees the abort bit, clears it and gives up
  // without queueing a byte (nothing written but the function-disable bit, above).
  EXPECT_TRUE(
      inOrder({mmioRead(kBus0Block + 0x70, 2), mmioRead(kBus0Block + 0x34, 2), mmioRead(kBus0Block + 0x54, 2)}));
}

TEST_F(I2cController, AReadWhoseRegisterByteIsNotAcknowledgedFailsAndLeavesTheValue) {
  struct Case {
    const char* what;
    uint8_t address;
    std::optional<uint32_t> stopAcknowledgingFrom;
    const char* transfer;
  };
  const Case cases[] = {
      {"absent device", kAbsentDevice, std::nullopt, "bus 0 addr 0x50 nack | S 50+W N P"},
      {"register byte refused", kDevice, 2, "bus 0 addr 0x23 reg 0x0d nack | S 23+W A 0d N P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boot([&](sim::Board& b) {
      if (c.stopAcknowledgingFrom) {
        b.i2c.faults.push_back({0, c.address, c.stopAcknowledgingFrom, std::nullopt});
      }
    });
    uint8_t value = kUntouched;
    EXPECT_EQ(run([&] { return I2cReadByte(0, c.address, kRegister, &value); }), published::EFI_DEVICE_ERROR);
    // The caller's byte is written only when a byte arrives.
    EXPECT_EQ(value, kUntouched);
    // The transfer ended at the refused byte; the read command never reached the bus.
    EXPECT_EQ(transfers(), std::vector<std::string>{c.transfer});
    // The driver cleared the abort it reported.
    EXPECT_EQ(bus0(reg::RAW_INTR_STATUS), 0u);
  }
}

TEST_F(I2cController, AnUnacknowledgedWriteSucceedsAndTheNextTransferReportsTheAbortAtItsFirstPoll) {
  struct Case {
    const char* what;
    uint8_t address;
    std::optional<uint32_t> stopAcknowledgingFrom;
    const char* transfer;
  };
  const Case cases[] = {
      {"data byte refused", kDevice, 3, "bus 0 addr 0x23 reg 0x0d <- 0x99 nack | S 23+W A 0d A 99 N P"},
      {"absent device", kAbsentDevice, std::nullopt, "bus 0 addr 0x50 nack | S 50+W N P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boot([&](sim::Board& b) {
      if (c.stopAcknowledgingFrom) {
        b.i2c.faults.push_back({0, c.address, c.stopAcknowledgingFrom, std::nullopt});
      }
    });
    const uint8_t written = 0x99;
    // Both bytes were queued before the bus got to the refusal.
    EXPECT_EQ(run([&] { return I2cWriteByte(0, c.address, kRegister, &written); }), published::EFI_SUCCESS);
    EXPECT_EQ(transfers(), std::vector<std::string>{c.transfer});
    // The device register kept its content and the abort stays latched.
    EXPECT_EQ(deviceRegister(0, kDevice, kRegister), kRegisterReset);
    EXPECT_EQ(bus0(reg::RAW_INTR_STATUS), reg::kRawTxAbort);

    mark();
    uint8_t value = kUntouched;
    EXPECT_EQ(run([&] { return I2cReadByte(0, kDevice, 0x05, &value); }), published::EFI_DEVICE_ERROR);
    // The next transfer: target, one poll that sees the abort, the clearing read, and
    // no byte queued.
    EXPECT_TRUE(sameAccesses(accessesSinceMark(sim::Space::Mmio),
                             accessLines({R(kBus0Config + 0x10, 4), W(kBus0Block + 0x04, kDevice, 4),
                                          R(kBus0Block + 0x70, 2), R(kBus0Block + 0x34, 2), R(kBus0Block + 0x54, 2)})));
    EXPECT_EQ(bus0(reg::RAW_INTR_STATUS), 0u);
    EXPECT_EQ(value, kUntouched);
  }
}

TEST_F(I2cController, TheTargetAddressIsProgrammedAsTheControllerStateDemands) {
  struct Case {
    bool configured;
    uint16_t address;
    uint32_t written;
    uint8_t width;
  };
  const Case cases[] = {
      {false, 0x23, 0x0023, 2},  {false, 0x7F, 0x007F, 2},
      {false, 0x80, 0x1080, 2},  // above 7 bits: 10-bit addressing
      {false, 0x3FF, 0x13FF, 2}, {true, 0x23, 0x0023, 4},
      {true, 0x80, 0x0080, 4},  // a configured controller gets the address as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << c.address << (c.configured ? " configured" : ""));
    boot([&](sim::Board& b) {
      if (c.configured) {
        configured(b);
      }
    });
    EXPECT_EQ(run([&] { return I2cInitialize(0, c.address); }), published::EFI_SUCCESS);
    std::vector<sim::TraceEntry> targetWrites = writesSinceMark(sim::Space::Mmio);
    std::erase_if(targetWrites, [](const sim::TraceEntry& e) { return e.address != kBus0Block + reg::TARGET_ADDRESS; });
    EXPECT_TRUE(sameAccesses(targetWrites, accessLines({W(kBus0Block + reg::TARGET_ADDRESS, c.written, c.width)})));
    EXPECT_EQ(bus0(reg::TARGET_ADDRESS), c.written);
  }
}

TEST_F(I2cController, AReadWhoseByteNeverArrivesGivesUpAfterTheBound) {
  // The device holds SCL low from its address byte: nothing ever comes back.
  boot([](sim::Board& b) { b.i2c.faults.push_back({0, kDevice, std::nullopt, 1}); });
  uint8_t value = kUntouched;
  EXPECT_EQ(run([&] { return I2cReadByte(0, kDevice, kRegister, &value); }), published::EFI_DEVICE_ERROR);
  EXPECT_EQ(value, kUntouched);

  // From the read command on, 10,000 passes 10 us apart, then the driver returns.
  const std::vector<sim::TraceEntry> entries = machine().trace().expand();
  auto command = std::find_if(entries.begin(), entries.end(), [](const sim::TraceEntry& e) {
    return e.space == sim::Space::Mmio && e.write && e.address == kBus0Block + 0x10 && e.value == 0x700;
  });
  ASSERT_NE(command, entries.end());
  size_t polls = std::count_if(command, entries.end(), [](const sim::TraceEntry& e) {
    return e.space == sim::Space::Mmio && !e.write && e.address == kBus0Block + 0x34;
  });
  EXPECT_EQ(polls, kPollLimit - 1);
  uint64_t waited = machine().clock().now() - command->timeNs;
  EXPECT_GE(waited, kPollBoundNs);
  EXPECT_LT(waited, 2 * kPollBoundNs);
  // The bus is still held: no transfer ever ended.
  EXPECT_TRUE(transfers().empty());
  EXPECT_NE(bus0(reg::STATUS) & reg::kStatusMasterActivity, 0u);
}

TEST_F(I2cController, AWriteThatFindsTheFifoFullGivesUpAfterTheBound) {
  // With SCL held low the FIFO never drains; writes fill it until one finds no room.
  boot([](sim::Board& b) { b.i2c.faults.push_back({0, kDevice, std::nullopt, 1}); });
  const uint8_t written = 0x11;
  EFI_STATUS status = published::EFI_SUCCESS;
  uint64_t start = 0;
  size_t calls = 0;
  while (status == published::EFI_SUCCESS && calls < 2 * reg::kFifoDepth) {
    mark();
    start = machine().clock().now();
    status = run([&] { return I2cWriteByte(0, kDevice, kRegister, &written); });
    calls++;
  }
  EXPECT_EQ(status, published::EFI_DEVICE_ERROR);
  // The first byte sits on the bus; the FIFO holds the rest and is full.
  EXPECT_EQ(calls, reg::kFifoDepth / 2 + 1);
  EXPECT_EQ(machine().i2c().bus(0).transmitLevel(), reg::kFifoDepth);
  // The last call waited the bound, in virtual time, and came back: its register byte
  // took the last place at the first poll, its value byte found none in 10,000.
  uint64_t waited = machine().clock().now() - start;
  EXPECT_GE(waited, kPollBoundNs - kPollBoundNs / kPollLimit);
  EXPECT_LT(waited, 2 * kPollBoundNs);
  EXPECT_EQ(reads(kBus0Block + 0x70, 2), 1 + kPollLimit);

  // A read finds no room for its read command either: 10,000 passes 10 us apart, and
  // the command is never queued.
  mark();
  start = machine().clock().now();
  uint8_t value = kUntouched;
  EXPECT_EQ(run([&] { return I2cReceiveByte(0, kDevice, &value); }), published::EFI_DEVICE_ERROR);
  waited = machine().clock().now() - start;
  EXPECT_GE(waited, kPollBoundNs);
  EXPECT_LT(waited, 2 * kPollBoundNs);
  EXPECT_EQ(reads(kBus0Block + 0x70, 2), kPollLimit);
  EXPECT_TRUE(sameAccesses(writesSinceMark(sim::Space::Mmio), accessLines({W(kBus0Block + 0x04, kDevice, 4)})));
  EXPECT_EQ(value, kUntouched);
}

// Before a power-off or reset the caller waits for the queued bytes to leave.
TEST_F(I2cController, WaitingForIdleReturnsOnceTheWriteIsOnTheWireAndGivesUpOnAHeldBus) {
  boot();
  const uint8_t written = 0x5A;
  ASSERT_EQ(run([&] { return I2cWriteByte(0, kDevice, kRegister, &written); }), published::EFI_SUCCESS);
  EXPECT_GT(machine().i2c().bus(0).transmitLevel(), 0u);
  EXPECT_EQ(run([] { return I2cWaitForIdle(0); }), published::EFI_SUCCESS);
  EXPECT_EQ(machine().i2c().bus(0).transmitLevel(), 0u);
  ASSERT_EQ(transfers().size(), 1u);
  EXPECT_NE(transfers()[0].find("<- 0x5a ack"), std::string::npos) << transfers()[0];
  EXPECT_EQ(run([] { return I2cWaitForIdle(5); }), published::EFI_INVALID_PARAMETER);

  // SCL held low from the address byte: the write never leaves, the wait is bounded.
  boot([](sim::Board& b) { b.i2c.faults.push_back({0, kDevice, std::nullopt, 1}); });
  ASSERT_EQ(run([&] { return I2cWriteByte(0, kDevice, kRegister, &written); }), published::EFI_SUCCESS);
  mark();
  uint64_t start = machine().clock().now();
  EXPECT_EQ(run([] { return I2cWaitForIdle(0); }), published::EFI_DEVICE_ERROR);
  size_t polls = 0;
  for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Mmio)) {
    polls += e.address == kBus0Block + reg::STATUS ? 1 + e.repeat : 0;
  }
  EXPECT_EQ(polls, kPollLimit);
  uint64_t waited = machine().clock().now() - start;
  EXPECT_GE(waited, kPollBoundNs - kPollBoundNs / kPollLimit);
  EXPECT_LT(waited, 2 * kPollBoundNs);
}

}  // namespace
