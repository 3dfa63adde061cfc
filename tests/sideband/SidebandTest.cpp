#include <algorithm>
#include <cstring>

#include "PeiSupport.h"
#include "Sideband.h"
#include "devices/MessageBus.h"
#include "support/BenchTest.h"
#include "support/Setup.h"
#include "support/SidebandSequences.h"

namespace {

using namespace bench_test;

constexpr uint32_t kControl = 0xE00000D0;
constexpr uint32_t kData = 0xE00000D4;
constexpr uint32_t kExtendedAddress = 0xE00000D8;
// The Revision ID of 0:31.0, which the stepping comes from.
constexpr uint32_t kChipsetRevisionId = 0xE00F8008;

class Sideband : public BenchTest {
 protected:
  // The write transactions since the machine was built, in order.
  std::vector<SidebandWrite> busWrites() {
    std::vector<SidebandWrite> writes;
    for (const sim::MessageBusTransaction& t : machine().messageBus().transactions()) {
      if (t.write) {
        writes.push_back({t.port, t.reg, t.value});
      }
    }
    return writes;
  }
  std::vector<SidebandWrite> busWritesTo(uint8_t port) {
    std::vector<SidebandWrite> writes = busWrites();
    std::erase_if(writes, [&](const SidebandWrite& w) { return w.port != port; });
    return writes;
  }
  // The PEI service calls of one name since the mark.
};

//
// The window helpers.
//

struct WindowCase {
  uint8_t opcode;
  uint8_t port;
  uint32_t reg;
  uint8_t byteEnables;
  uint32_t control;
};

void declareUnits(sim::Board& b) { b.messageBus.portA0Registers = {{0x240, 0x11111111}, {0x2B8, 0x22222222}}; }

TEST_F(Sideband, AWindowWriteStoresExtendedAddressThenDataThenControl) {
  const WindowCase kCases[] = {{0x07, 0xA0, 0x240, 0xF, 0x07A040F0},
                               {0x07, 0xA0, 0x2B8, 0xF, 0x07A0B8F0},
                               {0x01, 0x17, 0x201C, 0xF, 0x01171CF0},
                               {0x07, 0x04, 0x06, 0x4, 0x07040640},
                               // An odd register (the bus-4 semaphore) keeps bit 0 in the control word.
                               {0x07, 0x04, 0x07, 0xF, 0x070407F0}};
  for (const WindowCase& c : kCases) {
    boot(declareUnits);
    EXPECT_EQ(run([&] { return SidebandWrite32(c.opcode, c.port, c.reg, c.byteEnables, 0x00AB0000); }), 0x00AB0000u);
    // Exactly the three stores of the write order, the extended address without the low byte.
    EXPECT_EQ(accessesSinceMark(sim::Space::Mmio).size(), 3u);
    EXPECT_TRUE(inOrder({mmioWrite(kExtendedAddress, c.reg & 0xFFFFFF00, 4), mmioWrite(kData, 0x00AB0000, 4),
                         mmioWrite(kControl, c.control, 4)}));
    // The unit took the transaction as addressed.
    const sim::MessageBusTransaction t = machine().messageBus().transactions().back();
    EXPECT_EQ(t.opcode, c.opcode);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.reg, c.reg);
    EXPECT_EQ(t.byteEnables, c.byteEnables);
  }
}

TEST_F(Sideband, AWindowReadStoresExtendedAddressThenControlThenReadsData) {
  const WindowCase kCases[] = {{0x06, 0xA0, 0x2B8, 0xF, 0x06A0B8F0},
                               {0x00, 0x17, 0x201C, 0xF, 0x00171CF0},
                               {0x06, 0x04, 0x06, 0xF, 0x060406F0},
                               {0x06, 0x04, 0x07, 0xF, 0x060407F0}};
  for (const WindowCase& c : kCases) {
    boot(declareUnits);
    machine().messageBus().set(c.port, c.reg, 0xC0DE0000 | c.reg);
    // The value is the unit register's.
    EXPECT_EQ(run([&] { return SidebandRead32(c.opcode, c.port, c.reg, c.byteEnables); }), 0xC0DE0000 | c.reg);
    EXPECT_EQ(accessesSinceMark(sim::Space::Mmio).size(), 3u);
    EXPECT_TRUE(inOrder(
        {mmioWrite(kExtendedAddress, c.reg & 0xFFFFFF00, 4), mmioWrite(kControl, c.control, 4), mmioRead(kData, 4)}));
  }
}

TEST_F(Sideband, ReadModifyWriteIsTheReadThenTheWriteOfTheCombinedValue) {
  boot([](sim::Board& b) { b.messageBus.portA0Registers = {{0x258, 0xFFFFFFFF}}; });
  EXPECT_EQ(run([] { return SidebandAndThenOr32(0x06, 0x07, 0xA0, 0x258, 0xF, 0xFFCFFFCF, 0x0C); }), 0xFFCFFFCFu);
  EXPECT_EQ(machine().messageBus().get(0xA0, 0x258), 0xFFCFFFCFu);
  // Six accesses: the read's three, then the write's three.
  EXPECT_EQ(accessesSinceMark(sim::Space::Mmio).size(), 6u);
  EXPECT_TRUE(inOrder({mmioWrite(kExtendedAddress, 0x200, 4), mmioWrite(kControl, 0x06A058F0, 4), mmioRead(kData, 4),
                       mmioWrite(kExtendedAddress, 0x200, 4), mmioWrite(kData, 0xFFCFFFCF, 4),
                       mmioWrite(kControl, 0x07A058F0, 4)}));
}

TEST_F(Sideband, TheDataFirstWriteStoresDataThenExtendedAddressThenControl) {
  boot();
  run([] { return SidebandWriteDataFirst32(0x07, 0x04, 0x06, 0x4, 0x00030000); });
  EXPECT_EQ(accessesSinceMark(sim::Space::Mmio).size(), 3u);
  EXPECT_TRUE(inOrder(
      {mmioWrite(kData, 0x00030000, 4), mmioWrite(kExtendedAddress, 0, 4), mmioWrite(kControl, 0x07040640, 4)}));
}

TEST_F(Sideband, Port17WritesGoThroughTheMemoryMappedWindowWithAllBytes) {
  boot();
  run([] { WriteSidebandPort17(0x2104, 0x00020000); });
  EXPECT_TRUE(inOrder(
      {mmioWrite(kExtendedAddress, 0x2100, 4), mmioWrite(kData, 0x00020000, 4), mmioWrite(kControl, 0x011704F0, 4)}));
  EXPECT_TRUE(accessesSinceMark(sim::Space::Io).empty());
  EXPECT_EQ(machine().messageBus().get(0x17, 0x2104), 0x00020000u);
}

//
// Port 0x18: the I/O path and record mode.
//

TEST_F(Sideband, Port18WritesGoThroughTheIoPortsOnly) {
  boot();
  run([] { WriteSidebandPort18(0x9C08, 0x00002829); });
  // Each window register is selected at 0xCF8 and written at 0xCFC; 0xCF8 is not saved.
  std::vector<sim::TraceEntry> io = accessesSinceMark(sim::Space::Io);
  EXPECT_EQ(io.size(), 6u);
  EXPECT_TRUE(inOrder({ioWrite(0xCF8, 0xE00000D8, 4), ioWrite(0xCFC, 0x9C00, 4), ioWrite(0xCF8, 0xE00000D4, 4),
                       ioWrite(0xCFC, 0x2829, 4), ioWrite(0xCF8, 0xE00000D0, 4), ioWrite(0xCFC, 0x011808F0, 4)}));
  EXPECT_TRUE(accessesSinceMark(sim::Space::Mmio).empty());
  EXPECT_EQ(machine().messageBus().get(0x18, 0x9C08), 0x2829u);
}

TEST_F(Sideband, RecordModeSendsTheRecordWordThenTheValue) {
  struct Case {
    uint16_t sequence;
    uint32_t reg;
    uint32_t value;
    uint32_t recordWord;
    uint16_t next;
  };
  const Case kCases[] = {
      {0x0001, 0x9700, 0x00000001, 0x0001A5C0, 0x0002},      // the second entry of a pass from 0
      {0x0012, 0x0008, 0x00011200, 0x00128002, 0x0013},      // the closing write of that pass
      {0xFFFF, 0x00A8, 0x00000006, 0xFFFF802A, 0x0000},      // the sequence wraps at 16 bits
      {0x0042, 0x12349C0C, 0x0000292A, 0x0042A703, 0x0043},  // register bits above 15 are not sent
  };
  for (const Case& c : kCases) {
    boot();
    Port18RecordMode = 1;
    Port18RecordSequence = c.sequence;
    run([&] { WriteSidebandPort18(c.reg, c.value); });
    // Two I/O-path writes: the record word to register 0x0000, then the value to 0x0004.
    EXPECT_EQ(accessesSinceMark(sim::Space::Io).size(), 12u);
    EXPECT_TRUE(inOrder({ioWrite(0xCFC, 0, 4), ioWrite(0xCFC, c.recordWord, 4), ioWrite(0xCFC, 0x011800F0, 4),
                         ioWrite(0xCFC, 0, 4), ioWrite(0xCFC, c.value, 4), ioWrite(0xCFC, 0x011804F0, 4)}));
    EXPECT_EQ(Port18RecordSequence, c.next);
    // The unit decodes the entry: its number, the target register, the value.
    ASSERT_EQ(machine().messageBus().port18Records().size(), 1u);
    const sim::Port18Record& record = machine().messageBus().port18Records()[0];
    EXPECT_EQ(record.sequence, c.sequence);
    EXPECT_EQ(record.reg, c.reg & 0xFFFC);
    EXPECT_EQ(record.value, c.value);
    // The target register itself is not written.
    EXPECT_EQ(busWritesTo(0x18).size(), 2u);
  }
}

TEST_F(Sideband, Port18SequenceValuesFollowTheStepping) {
  struct Case {
    uint8_t revision;
    bool early;  // stepping 0 or 1
  };
  const Case kCases[] = {{1, true}, {3, true}, {4, true}, {5, false}, {0x0C, false}, {0, false}, {16, false}};
  for (const Case& c : kCases) {
    boot([&](sim::Board& b) { b.chipsetRevision = c.revision; });
    run([] { ProgramPort18Sequence(); });
    // Eighteen direct writes; steppings 0 and 1 take the other three values.
    EXPECT_EQ(busWrites(), port18Sequence(c.early)) << "revision " << int{c.revision};
    // The stepping is read once, after the second write and before the third.
    size_t writesBefore = 0;
    size_t reads = 0;
    for (const sim::TraceEntry& e : machine().trace().expand()) {
      if (e.space == sim::Space::MessageBus && e.write && reads == 0) {
        writesBefore++;
      }
      if (e.space == sim::Space::Mmio && e.address == kChipsetRevisionId) {
        reads++;
      }
    }
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(writesBefore, 2u);
  }
}

TEST_F(Sideband, ARecordedPassEndsWithAClosingEntryAndAdvancesTheSequenceBy19) {
  struct Case {
    uint16_t first;
    uint32_t closingWord;
    uint32_t closingValue;
    uint16_t next;
  };
  const Case kCases[] = {
      {0x0000, 0x00128002, 0x00011200, 19},      // entries 0..17, closing entry 18
      {0x0001, 0x00138002, 0x00011300, 20},      // an odd closing number keeps its bit 0
      {0x00F0, 0x01028002, 0x00010200, 0x0103},  // the closing value carries the low byte only
      {0xFFF8, 0x000A8002, 0x00010A00, 0x000B},  // the sequence wraps at 16 bits
  };
  for (const Case& c : kCases) {
    boot();
    Port18RecordMode = 1;
    Port18RecordSequence = c.first;
    run([] { ProgramPort18Sequence(); });
    // Every write goes out as its numbered entry, the numbers counting on from the first.
    std::vector<SidebandWrite> writes = busWrites();
    EXPECT_EQ(writes, recordedPort18Sequence(c.first, false));
    ASSERT_EQ(writes.size(), 38u);
    // The closing entry is itself recorded.
    EXPECT_EQ(writes[36], (SidebandWrite{0x18, 0x0000, c.closingWord}));
    EXPECT_EQ(writes[37], (SidebandWrite{0x18, 0x0004, c.closingValue}));
    EXPECT_EQ(Port18RecordSequence, c.next);
    // The unit decodes nineteen numbered entries, the last one the closing write.
    const auto& records = machine().messageBus().port18Records();
    ASSERT_EQ(records.size(), 19u);
    EXPECT_EQ(records[0].sequence, c.first);
    EXPECT_EQ(records[1].reg, 0x9700u);
    EXPECT_EQ(records[18].reg, 0x0008u);
    EXPECT_EQ(records[18].value, c.closingValue);
  }
}

TEST_F(Sideband, TheSecondEntryOfAPassFromZeroIsTheWriteOf1To0x9700) {
  boot();
  Port18RecordMode = 1;
  run([] { ProgramPort18Sequence(); });
  std::vector<SidebandWrite> writes = busWrites();
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(writes[2], (SidebandWrite{0x18, 0x0000, 0x0001A5C0}));
  EXPECT_EQ(writes[3], (SidebandWrite{0x18, 0x0004, 0x00000001}));
}

TEST_F(Sideband, Port17SequenceRunsThePort18SequenceInItsCurrentModeAfterTwoWrites) {
  for (uint8_t mode : {0, 1}) {
    boot();
    Port18RecordMode = mode;
    run([] { ProgramPort17Sequence(); });
    // The port-0x18 sequence sits between the second and the third port-0x17 write.
    std::vector<SidebandWrite> inside = mode == 1 ? recordedPort18Sequence(0, false) : port18Sequence(false);
    EXPECT_EQ(busWrites(), port17Sequence(inside)) << "record mode " << int{mode};
    // Port 0x17 goes through the memory-mapped window, port 0x18 through the I/O ports.
    EXPECT_EQ(accessesSinceMark(sim::Space::Io).size(), 6 * inside.size());
  }
}

//
// SetupSidebandBuffer.
//

// "Setup" with the three sideband fields.
sim::VariableSpec sidebandSetup(uint16_t bufferKiB, uint8_t mode, uint8_t sequences) {
  return setupVariable({{setup::kSidebandSequences, sequences},
                        {setup::kSidebandBufferKiB, static_cast<uint8_t>(bufferKiB)},
                        {setup::kSidebandBufferKiB + 1, static_cast<uint8_t>(bufferKiB >> 8)},
                        {setup::kSidebandMode, mode}});
}

constexpr uint32_t kPreviousBuffer = 0x17400000;

struct BufferCase {
  const char* name;
  uint16_t bufferKiB;
  bool previousBuffer;
  bool pagesFail;
  uint32_t pages;      // allocated
  uint32_t sizeField;  // port-0x17 register 0x2024
  bool copies;
};

class SidebandBuffer : public Sideband, public ::testing::WithParamInterface<BufferCase> {};

// In mode 3 with the sequences enabled, the size decides whether there is a buffer, and
// the buffer whether the sequences run.
TEST_P(SidebandBuffer, IsAllocatedDescribedAndFilledBySize) {
  const BufferCase& c = GetParam();
  boot([&](sim::Board& b) {
    b.variables.push_back(sidebandSetup(c.bufferKiB, 3, 1));
    if (c.previousBuffer) {
      b.messageBus.previousBuffer = sim::PreviousSidebandBuffer{kPreviousBuffer, 0x20000};
    }
    if (c.pagesFail) {
      b.serviceFaults.fail(sim::Service::Allocation, 2);  // the first is the pool of the "Setup" read
    }
  });
  run([] { SetupSidebandBuffer(FindPeiServices()); });

  std::vector<sim::TraceEntry> allocations = serviceCallsSinceMark("AllocatePages");
  uint32_t base = machine().messageBus().get(0x17, 0x201C);
  if (c.bufferKiB >> 2 == 0) {
    // No buffer asked for: no allocation.
    EXPECT_TRUE(allocations.empty());
  } else {
    ASSERT_EQ(allocations.size(), 1u);
    char detail[48];
    std::snprintf(detail, sizeof detail, "0x%x pages of type 6", 2 * (c.bufferKiB >> 2));
    EXPECT_EQ(allocations[0].detail, detail);
  }
  bool buffer = c.pages != 0;
  // The three buffer registers, in order: the base, 0, N / 2; all 0 without a buffer.
  std::vector<SidebandWrite> writes = busWritesTo(0x17);
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(std::vector<SidebandWrite>(writes.begin(), writes.begin() + 3),
            bufferWrites(buffer ? base : 0, c.sizeField));
  if (buffer) {
    // The base is the start of the runtime-data pages the PEI Foundation handed out.
    EXPECT_EQ(base, static_cast<uint32_t>(machine().pei().handoff()->EfiFreeMemoryTop));
  }
  // The old buffer's register is read only when there is a new buffer; once more to copy.
  size_t bufferReads = 0;
  for (const sim::MessageBusTransaction& t : machine().messageBus().transactions()) {
    bufferReads += !t.write && t.port == 0x17 && t.reg == 0x201C;
  }
  EXPECT_EQ(bufferReads, !buffer ? 0u : c.copies ? 2u : 1u);

  std::vector<sim::TraceEntry> copies = serviceCallsSinceMark("CopyMem");
  if (c.copies) {
    ASSERT_EQ(copies.size(), 1u);
    uint32_t half = c.pages / 2 * 4096;
    char detail[64];
    std::snprintf(detail, sizeof detail, "0x%x -> 0x%x, 0x%x bytes", kPreviousBuffer, base + half, half);
    EXPECT_EQ(copies[0].detail, detail);
    // The upper half holds the previous buffer word for word; the lower half is untouched.
    for (uint32_t offset = 0; offset < half; offset += 4) {
      uint32_t word = 0;
      std::memcpy(&word, reinterpret_cast<const void*>(base + half + offset), 4);
      ASSERT_EQ(word, sim::previousBufferWord(offset)) << "offset 0x" << std::hex << offset;
    }
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(base + half - 1), sim::kUninitializedMemory);
  } else {
    EXPECT_TRUE(copies.empty());
  }

  // The sequences run only with a buffer: once directly inside port 0x17's, then recorded.
  EXPECT_EQ(busWritesTo(0x18).size(), buffer ? 18u + 38u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sideband, SidebandBuffer,
    ::testing::Values(BufferCase{"ThreeKiBIsNoBuffer", 0x0003, true, false, 0, 0, false},
                      BufferCase{"FourKiBIsOnePageAndSizeZero", 0x0004, false, false, 2, 0, false},
                      BufferCase{"SevenKiBIsStillOnePage", 0x0007, false, false, 2, 0, false},
                      BufferCase{"EightKiBIsTwoPagesAndSizeOne", 0x0008, false, false, 4, 1, false},
                      BufferCase{"SixtyFourKiBIsSixteenPages", 0x0040, false, false, 32, 8, false},
                      BufferCase{"SixtyFourKiBKeepsThePreviousBuffer", 0x0040, true, false, 32, 8, true},
                      BufferCase{"TheSizeIsAWordOf288KiB", 0x0120, false, false, 144, 36, false},
                      BufferCase{"AFailedPageAllocationIsNoBuffer", 0x0040, true, true, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sideband, TheModeSetsBits17And16OfPort04Register06) {
  struct Case {
    uint8_t mode;
    uint8_t sequences;
    uint32_t read;
    uint32_t written;
    bool runs;
  };
  // Register 0x06 reads 0x5A5A5A5A (bits 17..16 are 10 to begin with) or 0xA5A5A5A5 (01).
  const Case kCases[] = {
      {0, 1, 0x5A5A5A5A, 0x5A595A5A, false},  // 01
      {1, 1, 0x5A5A5A5A, 0x5A585A5A, false},  // 00
      {2, 1, 0x5A5A5A5A, 0x5A5A5A5A, false},  // 10
      {3, 1, 0x5A5A5A5A, 0x5A5B5A5A, true},   // 11, and the sequences run
      {3, 0, 0x5A5A5A5A, 0x5A5B5A5A, false},  // 11; the sequences are not enabled
      {3, 2, 0x5A5A5A5A, 0x5A5B5A5A, false},  // 11; only 1 enables the sequences
      {4, 1, 0x5A5A5A5A, 0x5A5A5A5A, false},  // written back unchanged
      {1, 1, 0xA5A5A5A5, 0xA5A4A5A5, false},  // 00: bit 16 cleared
      {2, 1, 0xA5A5A5A5, 0xA5A6A5A5, false},  // 10: bit 16 cleared, bit 17 set
  };
  for (const Case& c : kCases) {
    boot([&](sim::Board& b) {
      b.variables.push_back(sidebandSetup(0x0040, c.mode, c.sequences));
      b.messageBus.port04Registers = {{0x06, c.read}};
    });
    run([] { SetupSidebandBuffer(FindPeiServices()); });
    // Read with all bytes; written last, data first, with only byte 2 enabled.
    EXPECT_TRUE(inOrder({mmioWrite(kExtendedAddress, 0, 4), mmioWrite(kControl, 0x060406F0, 4), mmioRead(kData, 4),
                         mmioWrite(kData, c.written, 4), mmioWrite(kExtendedAddress, 0, 4),
                         mmioWrite(kControl, 0x07040640, 4)}))
        << "mode " << int{c.mode};
    // The mode is read right after the buffer's size is described.
    const auto& transactions = machine().messageBus().transactions();
    auto size = std::find_if(transactions.begin(), transactions.end(),
                             [](const sim::MessageBusTransaction& t) { return t.port == 0x17 && t.reg == 0x2024; });
    ASSERT_NE(size, transactions.end());
    ASSERT_NE(size + 1, transactions.end());
    EXPECT_TRUE((size + 1)->port == 0x04 && (size + 1)->reg == 0x06 && !(size + 1)->write) << "mode " << int{c.mode};
    // The write is the last transaction; the unit keeps what byte 2 carried.
    const sim::MessageBusTransaction last = machine().messageBus().transactions().back();
    EXPECT_EQ(last.port, 0x04);
    EXPECT_EQ(last.byteEnables, 0x4);
    EXPECT_EQ(machine().messageBus().get(0x04, 0x06), c.written);
    // Only mode 3 with the sequences enabled programs port 0x18.
    EXPECT_EQ(busWritesTo(0x18).empty(), !c.runs) << "mode " << int{c.mode};
  }
}

TEST_F(Sideband, ModeThreeRunsThePort17SequenceThenThePort18SequenceRecorded) {
  boot([](sim::Board& b) { b.variables.push_back(sidebandSetup(0x0040, 3, 1)); });
  run([] { SetupSidebandBuffer(FindPeiServices()); });
  uint32_t base = machine().messageBus().get(0x17, 0x201C);
  // Buffer, port 0x17 with port 0x18 inside written directly, port 0x18 recorded, mode.
  std::vector<SidebandWrite> mode = {{0x04, 0x06, 0x00030000}};
  EXPECT_EQ(busWrites(),
            bufferWrites(base, 8) + port17Sequence(port18Sequence(false)) + recordedPort18Sequence(0, false) + mode);
  // Record mode stays on.
  EXPECT_EQ(Port18RecordMode, 1);
  EXPECT_EQ(Port18RecordSequence, 19);
}

TEST_F(Sideband, AMissingSetupCountsAsAllFieldsZero) {
  boot([](sim::Board& b) { b.messageBus.port04Registers = {{0x06, 0xFFFFFFFF}}; });
  run([] { SetupSidebandBuffer(FindPeiServices()); });
  // No buffer, mode 0 (bits 17..16 = 01), no sequences.
  EXPECT_TRUE(serviceCallsSinceMark("AllocatePages").empty());
  std::vector<SidebandWrite> mode = {{0x04, 0x06, 0xFFFDFFFF}};
  EXPECT_EQ(busWrites(), bufferWrites(0, 0) + mode);
  EXPECT_EQ(Port18RecordMode, 0);
}

TEST_F(Sideband, NoPoolForTheSetupReadDoesNothingAtAll) {
  boot([](sim::Board& b) {
    b.variables.push_back(sidebandSetup(0x0040, 3, 1));
    b.serviceFaults.allocationSizeInBytes = setup::kVariableSize;
  });
  run([] { SetupSidebandBuffer(FindPeiServices()); });
  // No register access and no further allocation.
  EXPECT_TRUE(machine().messageBus().transactions().empty());
  EXPECT_TRUE(accessesSinceMark(sim::Space::Mmio).empty());
  EXPECT_TRUE(accessesSinceMark(sim::Space::Io).empty());
  EXPECT_TRUE(serviceCallsSinceMark("AllocatePages").empty());
}

}  // namespace
