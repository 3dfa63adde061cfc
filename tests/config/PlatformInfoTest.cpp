#include <cstring>
#include <vector>

#include "PeiSupport.h"
#include "PlatformInfo.h"
#include "pi/PublishedGuids.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

// The record is packed: its fields are read by value (unary +), never bound to a
// reference at an unaligned address.
class PlatformInfoDefaults : public BenchTest {};

TEST_F(PlatformInfoDefaults, FillTheDefaultFieldsAndTheIdentityOfBothBridges) {
  boot([](sim::Board& b) {
    b.hostBridgeDeviceId = 0x1234;
    b.hostBridgeRevision = 0x05;
    b.chipsetDeviceId = 0xABCD;
    b.chipsetRevision = 0x0E;
  });
  // A record whose bytes are all 0xEE shows every field the defaults write, zeros included.
  PLATFORM_INFO record;
  std::memset(&record, 0xEE, sizeof record);
  run([&] { return SetPlatformInfoDefaults(&record), 0; });

  // The 0xF1 bytes of the record, little-endian at their fixed offsets.
  std::vector<uint8_t> expected(0xF1, 0xEE);
  auto put = [&](size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; i++) {
      expected[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  };
  put(0x0B, 0x1234, 2);      // host bridge device
  put(0x0D, 0x05, 1);        // host bridge revision
  put(0x0E, 0xABCD, 2);      // chipset device
  put(0x10, 0x0E, 1);        // chipset revision
  put(0x15, 0xA8000000, 4);  // PCI memory base
  put(0x19, 0xDFFFFFFF, 4);  // PCI memory limit
  put(0x1D, 0, 4);
  put(0x21, 0x0F, 4);
  put(0x25, 0xFFFFFFFF, 4);
  put(0x29, 0x0F, 4);
  put(0x2D, 0xE0000000, 8);  // PCI Express base
  put(0x35, 0x04000000, 4);  // PCI Express size
  put(0x3A, 0x2401, 2);
  put(0x40, 0xA8000000, 4);  // the ceiling's copy
  put(0x44, 0xA8000000, 4);  // memory ceiling
  put(0x64, 0, 4);
  put(0x68, 0x0F, 4);
  put(0x6C, 0, 4);
  put(0x70, 0x10, 4);
  put(0x78, 0x0580, 2);  // MiB from the ceiling to 4 GiB
  put(0x7A, 1, 1);
  put(0x8D, 1, 1);
  put(0xD7, 0x12348086, 4);
  std::memcpy(&expected[0xDD], "TAVRO   ", 8);
  std::memcpy(&expected[0xE5], "NIMB    ", 8);
  auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(bytes[i], expected[i]) << "record byte 0x" << std::hex << i;
  }

  // The identity comes from configuration space through the memory-mapped window, and
  // nothing else is accessed.
  EXPECT_TRUE(
      inOrder({mmioRead(0xE0000002, 2), mmioRead(0xE0000008, 1), mmioRead(0xE00F8002, 2), mmioRead(0xE00F8008, 1)}));
  EXPECT_EQ(accessesSinceMark(sim::Space::Mmio).size(), 4u);
}

TEST_F(PlatformInfoDefaults, LeaveEveryOtherByteAsItWas) {
  boot();
  PLATFORM_INFO record;
  std::memset(&record, 0xEE, sizeof record);
  record.BoardId = 6;
  record.PlatformClass = 2;
  record.SetupOptionD6 = 1;
  run([&] { return SetPlatformInfoDefaults(&record), 0; });
  EXPECT_EQ(+record.BoardId, 6);
  EXPECT_EQ(+record.PlatformClass, 2);
  EXPECT_EQ(+record.SetupOptionD6, 1);
  EXPECT_EQ(+record.SmbusTableSelect, 0xEEEEEEEEu);
  EXPECT_EQ(+record.Reserved48[0], 0xEE);
  EXPECT_EQ(+record.DefaultED, 0xEEEE);
}

struct CeilingCase {
  const char* name;
  std::optional<std::vector<uint8_t>> variable;  // "MemCeil." bytes, absent when empty
  uint32_t ceiling;
  uint16_t mmioSizeInMb;
};

const CeilingCase kCeilingCases[] = {
    {"NoVariableKeepsTheDefaults", std::nullopt, 0xA8000000, 0x580},
    {"TwoGiB", std::vector<uint8_t>{0x00, 0x00, 0x00, 0x80}, 0x80000000, 0x800},
    {"Zero", std::vector<uint8_t>{0, 0, 0, 0}, 0, 0x1000},
    {"UnalignedCeilingTruncatesToMiB", std::vector<uint8_t>{0x00, 0x00, 0x18, 0xC0}, 0xC0180000, 0x3FF},
    {"ShorterThanFourBytesIsNotApplied", std::vector<uint8_t>{0x00, 0x80}, 0xA8000000, 0x580},
    {"ThreeBytesAreNotApplied", std::vector<uint8_t>{0x00, 0x00, 0x80}, 0xA8000000, 0x580},
    {"LongerThanFourBytesIsNotApplied", std::vector<uint8_t>{0, 0, 0, 0x80, 0}, 0xA8000000, 0x580},
};

class MemoryCeiling : public BenchTest, public ::testing::WithParamInterface<CeilingCase> {};

TEST_P(MemoryCeiling, MovesPciMemoryBaseAndTheCeilingTogether) {
  const CeilingCase& c = GetParam();
  boot([&](sim::Board& b) {
    if (c.variable) {
      b.variables.push_back({u"MemCeil.", published::kGlobalVariableVendor, *c.variable});
    }
  });
  PLATFORM_INFO record{};
  run([&] {
    SetPlatformInfoDefaults(&record);
    void* variables = nullptr;
    LocateFirstPpi(&published::kReadOnlyVariable2Ppi, nullptr, &variables);
    return ApplyMemoryCeiling(static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(variables), &record);
  });
  EXPECT_EQ(+record.PciMemoryBase, c.ceiling);
  EXPECT_EQ(+record.MemoryCeiling, c.ceiling);
  EXPECT_EQ(+record.MemoryCeilingCopy, c.ceiling);
  EXPECT_EQ(+record.MmioSizeInMb, c.mmioSizeInMb);
  // The limit of PCI memory stays below the configuration window.
  EXPECT_EQ(+record.PciMemoryLimit, 0xDFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryCeiling, ::testing::ValuesIn(kCeilingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
