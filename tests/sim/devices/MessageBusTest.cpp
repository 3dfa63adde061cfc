#include <cstdio>
#include <cstring>

#include "context/Context.h"
#include "devices/MessageBus.h"
#include "hw/RegisterAccess.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

// The window's registers in the configuration space of 0:0.0.
constexpr uint32_t kControl = 0xD0;
constexpr uint32_t kData = 0xD4;
constexpr uint32_t kExtendedAddress = 0xD8;

constexpr uint32_t kSemaphoreRead = 0x060407F0;
constexpr uint32_t kSemaphoreWrite = 0x070407F0;
constexpr uint32_t kSemaphore = 0x07;

class MessageBus : public BenchTest {
 protected:
  // One transaction through the memory-mapped window.
  static void write(uint32_t control, uint32_t reg, uint32_t value) {
    PciWrite32(kExtendedAddress, reg & 0xFFFFFF00);
    PciWrite32(kData, value);
    PciWrite32(kControl, control);
  }
  static uint32_t read(uint32_t control, uint32_t reg) {
    PciWrite32(kExtendedAddress, reg & 0xFFFFFF00);
    PciWrite32(kControl, control);
    return PciRead32(kData);
  }
  // The same registers through CONFIG_ADDRESS/CONFIG_DATA.
  static void ioSelect(uint32_t windowRegister) { IoWrite32(0xCF8, 0x80000000 | windowRegister); }
  static void ioWrite(uint32_t control, uint32_t reg, uint32_t value) {
    ioSelect(kExtendedAddress);
    IoWrite32(0xCFC, reg & 0xFFFFFF00);
    ioSelect(kData);
    IoWrite32(0xCFC, value);
    ioSelect(kControl);
    IoWrite32(0xCFC, control);
  }
  static uint32_t ioRead(uint32_t control, uint32_t reg) {
    ioSelect(kExtendedAddress);
    IoWrite32(0xCFC, reg & 0xFFFFFF00);
    ioSelect(kControl);
    IoWrite32(0xCFC, control);
    ioSelect(kData);
    return IoRead32(0xCFC);
  }
  static bool semaphoreBit() { return (read(kSemaphoreRead, kSemaphore) & 1) != 0; }
  static void requestSemaphore() { write(kSemaphoreWrite, kSemaphore, read(kSemaphoreRead, kSemaphore) | 0x2); }
  static void releaseSemaphore() { write(kSemaphoreWrite, kSemaphore, read(kSemaphoreRead, kSemaphore) & ~1u); }
};

TEST_F(MessageBus, TheSemaphoreIsGrantedAfterTheBoardsNumberOfPolls) {
  for (uint32_t polls : {0u, 1u, 5u}) {
    boot([&](sim::Board& b) { b.messageBus.semaphoreGrantAfterPolls = polls; });
    run([&] {
      // Twice: a request after a release is granted the same way.
      for (int round = 0; round < 2; round++) {
        requestSemaphore();
        // The first `polls` reads after the request find bit 0 clear, the next one set.
        for (uint32_t i = 0; i < polls; i++) {
          EXPECT_FALSE(semaphoreBit()) << "grant after " << polls << ", poll " << i + 1;
        }
        EXPECT_TRUE(semaphoreBit()) << "grant after " << polls;
        EXPECT_TRUE(machine().messageBus().semaphoreOwned());
        // Clearing bit 0 gives the bus back.
        releaseSemaphore();
        EXPECT_FALSE(semaphoreBit());
        EXPECT_FALSE(machine().messageBus().semaphoreOwned());
      }
    });
  }
}

TEST_F(MessageBus, ASemaphoreNeverGrantedStaysPendingUntilWithdrawn) {
  boot([](sim::Board& b) { b.messageBus.semaphoreNeverGranted = true; });
  run([] {
    requestSemaphore();
    // The fault holds however long the host polls.
    for (int i = 0; i < 1000; i++) {
      ASSERT_FALSE(semaphoreBit()) << "poll " << i + 1;
    }
    // Clearing bit 0 withdraws the request; the request bit stays as written.
    releaseSemaphore();
    EXPECT_EQ(read(kSemaphoreRead, kSemaphore), 0x2u);
  });
  EXPECT_FALSE(machine().messageBus().semaphoreOwned());
}

// The other master of bus 4 takes the bus each time the host gives the semaphore back
// and holds it for the board's time; the host's next request waits for it.
TEST_F(MessageBus, TheOtherMasterTakesBus4AtEachReleaseForTheBoardsTime) {
  boot([](sim::Board& b) { b.messageBus.otherMasterBusUs = 50; });
  run([&] {
    requestSemaphore();
    EXPECT_TRUE(semaphoreBit());
    mark();
    releaseSemaphore();
    uint64_t releasedAt = machine().clock().now();
    // The release, then the other master's turn, noted at that moment.
    const std::vector<sim::TraceEntry> entries = accessesSinceMark();
    ASSERT_GE(entries.size(), 2u);
    const sim::TraceEntry& note = entries.back();
    EXPECT_EQ(note.space, sim::Space::Bench);
    EXPECT_EQ(note.timeNs, releasedAt);
    EXPECT_EQ(entries[entries.size() - 2].space, sim::Space::MessageBus);
    EXPECT_TRUE(entries[entries.size() - 2].write);

    // Asked for again at once: every poll within the 50 us finds bit 0 clear, the
    // first one after them finds it set.
    uint64_t until = releasedAt + 50'000;
    char text[80];
    std::snprintf(text, sizeof text, "bus 4: the other master holds the bus until %.3f us",
                  static_cast<double>(until) / 1000.0);
    EXPECT_EQ(note.detail, text);
    requestSemaphore();
    mark();
    for (int poll = 0; poll < 1000 && !semaphoreBit(); poll++) {
    }
    std::vector<sim::TraceEntry> polls = accessesSinceMark(sim::Space::MessageBus);
    ASSERT_GT(polls.size(), 1u);
    for (size_t i = 0; i + 1 < polls.size(); i++) {
      EXPECT_LT(polls[i].timeNs, until) << "poll " << i;
      EXPECT_EQ(polls[i].value & 1, 0u) << "poll " << i;
    }
    EXPECT_GE(polls.back().timeNs, until);
    EXPECT_EQ(polls.back().value & 1, 1u);
  });
}

// Both masters on bus 4 at once stops the bench: the host releasing the semaphore
// with its transfer still on the wire, or starting one while the other master has
// the bus. Apart in time, both go ahead.
TEST_F(MessageBus, BothMastersOnBus4AtOnceIsACollision) {
  constexpr uint32_t kBus4 = 0xFE950000;
  auto queueWrite = [] {
    MmioWrite32(kBus4 + 0x04, 0x34);
    MmioWrite16(kBus4 + 0x10, 0x430);
    MmioWrite16(kBus4 + 0x10, 0x232);
  };
  struct Case {
    const char* what;
    uint64_t waitBeforeRelease;  // after the write is queued
    uint64_t waitBeforeNext;     // after the release, before the next write is queued
    const char* collision;       // the start of the bench's message, or nothing
  };
  const Case cases[] = {
      {"released on the wire", 10'000, 0,
       "bus 4: collision at %: the other master took the bus while the host's transfer to addr 0x34 was on the wire "
       "(\"S 34+W\" so far)"},
      {"started under the other master", 200'000, 10'000,
       "bus 4: collision at %: the host's controller started a transfer to addr 0x34 while the other master holds the "
       "bus until %"},
      {"apart", 200'000, 60'000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boot([](sim::Board& b) {
      b.messageBus.otherMasterBusUs = 50;
      b.i2c.functions[5] = {true, 0x6, kBus4, kBus4 + 0x8000, true};
    });
    std::string error;
    try {
      run([&] {
        requestSemaphore();
        queueWrite();
        machine().spend(c.waitBeforeRelease);
        releaseSemaphore();
        machine().spend(c.waitBeforeNext);
        queueWrite();
        machine().spend(200'000);
      });
    } catch (const sim::BenchError& e) {
      error = e.what();
    }
    if (c.collision == nullptr) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(accessesSinceMark(sim::Space::I2c).size(), 2u);
      continue;
    }
    // The message with its times as "%".
    std::string general = error;
    for (size_t at = 0; (at = general.find(" us", at)) != std::string::npos;) {
      size_t begin = general.find_last_not_of("0123456789.", at - 1) + 1;
      general.replace(begin, at + 3 - begin, "%");
      at = begin + 1;
    }
    EXPECT_EQ(general, c.collision);
  }
}

TEST_F(MessageBus, ByteEnablesSelectTheBytesAWriteChanges) {
  struct Case {
    uint8_t byteEnables;
    uint32_t after;
  };
  const Case kCases[] = {{0xF, 0xAABBCCDD}, {0x1, 0x112233DD}, {0x4, 0x11BB3344},
                         {0xC, 0xAABB3344}, {0x5, 0x11BB33DD}, {0x0, 0x11223344}};
  for (const Case& c : kCases) {
    boot([](sim::Board& b) { b.messageBus.portA0Registers = {{0x240, 0x11223344}}; });
    run([&] { write(0x07A04000 | (c.byteEnables << 4), 0x240, 0xAABBCCDD); });
    // Disabled bytes keep the register's content, enabled ones take the data's.
    EXPECT_EQ(machine().messageBus().get(0xA0, 0x240), c.after) << "byte enables " << int{c.byteEnables};
    // The transaction is recorded with its byte enables and the whole data word.
    const sim::MessageBusTransaction t = machine().messageBus().transactions().back();
    EXPECT_EQ(t.byteEnables, c.byteEnables);
    EXPECT_EQ(t.value, 0xAABBCCDDu);
  }
}

TEST_F(MessageBus, BothWindowPathsReachTheSameUnit) {
  boot([](sim::Board& b) { b.messageBus.portA0Registers = {{0x240, 0}, {0x2B8, 0}}; });
  run([] {
    // Written through the ports, read through the memory-mapped space, and back.
    ioWrite(0x07A040F0, 0x240, 0x0000CAFE);
    EXPECT_EQ(read(0x06A040F0, 0x240), 0x0000CAFEu);
    write(0x07A0B8F0, 0x2B8, 0x12345678);
    EXPECT_EQ(ioRead(0x06A0B8F0, 0x2B8), 0x12345678u);
  });
  EXPECT_EQ(machine().messageBus().transactions().size(), 4u);
}

TEST_F(MessageBus, ATransactionIsTracedRightAfterTheControlWriteThatStartedIt) {
  boot([](sim::Board& b) { b.messageBus.portA0Registers = {{0x240, 0}}; });
  run([] { write(0x07A040F0, 0x240, 0x55); });
  const std::vector<sim::TraceEntry> entries = machine().trace().expand();
  ASSERT_GE(entries.size(), 2u);
  const sim::TraceEntry& control = entries[entries.size() - 2];
  const sim::TraceEntry& transaction = entries.back();
  EXPECT_EQ(control.address, 0xE00000D0u);
  EXPECT_STREQ(control.name, "HOST.SIDEBAND_CONTROL");
  // Register number, value, direction, the register's name, and the control fields.
  EXPECT_EQ(transaction.space, sim::Space::MessageBus);
  EXPECT_TRUE(transaction.write);
  EXPECT_EQ(transaction.address, 0x240u);
  EXPECT_EQ(transaction.value, 0x55u);
  EXPECT_EQ(transaction.width, 4);
  EXPECT_STREQ(transaction.name, "SBA0.REG_0240");
  EXPECT_EQ(transaction.detail, "opcode 0x07, port 0xA0, register 0x0240, byte enables 0xF");
}

struct UndecodedCase {
  const char* name;
  uint32_t control;
  uint32_t reg;
};

class MessageBusUndecoded : public MessageBus, public ::testing::WithParamInterface<UndecodedCase> {};

// A transaction no unit decodes stops a strict bench; otherwise it is counted and the
// data register reads all ones.
TEST_P(MessageBusUndecoded, FailsStrictModeAndReadsAllOnesOtherwise) {
  auto describe = [](sim::Board& b) { b.messageBus.portA0Registers = {{0x240, 0}}; };
  boot(describe);
  EXPECT_THROW(read(GetParam().control, GetParam().reg), sim::BenchError);

  boot([&](sim::Board& b) {
    describe(b);
    b.strict = false;
  });
  EXPECT_EQ(run([&] { return read(GetParam().control, GetParam().reg); }), 0xFFFFFFFFu);
  EXPECT_EQ(machine().context().undecodedAccesses(), 1u);
  EXPECT_TRUE(machine().messageBus().transactions().empty());
}

INSTANTIATE_TEST_SUITE_P(MessageBus, MessageBusUndecoded,
                         ::testing::Values(UndecodedCase{"NoUnitOnThePort", 0x065500F0, 0x00},
                                           UndecodedCase{"Port18IsWriteOnly", 0x001800F0, 0x0000},
                                           UndecodedCase{"Port17TakesOnlyItsOpcodes", 0x061704F0, 0x1004},
                                           UndecodedCase{"Port17HasOnlyItsRegisters", 0x001700F0, 0x3000},
                                           UndecodedCase{"PortA0HasOnlyTheBoardsRegisters", 0x06A044F0, 0x244},
                                           UndecodedCase{"AReadTakesAllFourByteEnables", 0x06A04030, 0x240}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageBus, Port18DecodesARecordWordAndTheValueAfterIt) {
  boot();
  run([] {
    // A word without bit 15 is a plain write: the next value write is no entry.
    write(0x011800F0, 0x0000, 0x30000000);
    write(0x011804F0, 0x0004, 0x77);
    write(0x011800F0, 0x0000, 0x0001A5C0);
    write(0x011804F0, 0x0004, 0x00000001);
  });
  const auto& records = machine().messageBus().port18Records();
  ASSERT_EQ(records.size(), 1u);
  // Sequence from bits 31..16, target register from bits 13..0 shifted left by 2.
  EXPECT_EQ(records[0].sequence, 1);
  EXPECT_EQ(records[0].reg, 0x9700u);
  EXPECT_EQ(records[0].value, 1u);
  // The trace holds both raw writes, then the decoded entry.
  std::vector<sim::TraceEntry> bus = accessesSinceMark(sim::Space::MessageBus);
  ASSERT_EQ(bus.size(), 5u);
  EXPECT_EQ(bus[2].value, 0x0001A5C0u);
  EXPECT_EQ(bus[3].address, 0x0004u);
  EXPECT_STREQ(bus[4].name, "SB18 record entry");
  EXPECT_EQ(bus[4].address, 0x9700u);
  EXPECT_EQ(bus[4].value, 1u);
}

TEST_F(MessageBus, TheBoardPresetsRegistersAndAPreviousBuffer) {
  boot([](sim::Board& b) {
    b.messageBus.port04Registers = {{0x06, 0x5A5A5A5A}};
    b.messageBus.previousBuffer = sim::PreviousSidebandBuffer{0x17800000, 0x10000};
  });
  EXPECT_EQ(run([] { return read(0x060406F0, 0x06); }), 0x5A5A5A5Au);
  // Register 0x201C holds the previous buffer's address; the buffer holds the pattern.
  EXPECT_EQ(run([] { return read(0x00171CF0, 0x201C); }), 0x17800000u);
  uint32_t word = 0;
  std::memcpy(&word, reinterpret_cast<const void*>(0x17800000 + 0xFFFC), 4);
  EXPECT_EQ(word, sim::previousBufferWord(0xFFFC));
}

TEST_F(MessageBus, AMalformedBoardStopsTheBench) {
  const std::function<void(sim::Board&)> kBoards[] = {
      // A register the unit does not have.
      [](sim::Board& b) {
        b.messageBus.port17Registers = {{0x3000, 1}};
      },
      [](sim::Board& b) {
        b.messageBus.port04Registers = {{0x08, 1}};
      },
      // A previous buffer outside the RAM the board places.
      [](sim::Board& b) {
        b.messageBus.previousBuffer = sim::PreviousSidebandBuffer{0x16000000, 0x1000};
      },
      [](sim::Board& b) {
        b.messageBus.previousBuffer = sim::PreviousSidebandBuffer{0x17FFF000, 0x2000};
      },
      // Register 0x201C given twice.
      [](sim::Board& b) {
        b.messageBus.port17Registers = {{0x201C, 0x17000000}};
        b.messageBus.previousBuffer = sim::PreviousSidebandBuffer{0x17000000, 0x1000};
      },
  };
  for (const auto& describe : kBoards) {
    EXPECT_THROW(boot(describe), sim::BenchError);
  }
}

}  // namespace
