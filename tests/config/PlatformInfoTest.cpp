#include <cstring>

#include "PeiSupport.h"
#include "PlatformInfo.h"
#include "pi/Guids.h"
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
  PLATFORM_INFO record;
  std::memset(&record, 0, sizeof record);
  run([&] { return SetPlatformInfoDefaults(&record), 0; });

  EXPECT_EQ(+record.HostBridgeDeviceId, 0x1234);
  EXPECT_EQ(+record.HostBridgeRevisionId, 0x05);
  EXPECT_EQ(+record.ChipsetDeviceId, 0xABCD);
  EXPECT_EQ(+record.ChipsetRevisionId, 0x0E);
  // The identity comes from configuration space through the memory-mapped window.
  EXPECT_TRUE(inOrder({mmioRead(0xE0000002, 2), mmioRead(0xE0000008, 1), mmioRead(0xE00F8002, 2),
                       mmioRead(0xE00F8008, 1)}));

  EXPECT_EQ(+record.PciExpressBase, 0xE0000000u);
  EXPECT_EQ(+record.PciExpressSize, 0x04000000u);
  EXPECT_EQ(+record.PciMemoryBase, 0xA8000000u);
  EXPECT_EQ(+record.PciMemoryLimit, 0xDFFFFFFFu);
  EXPECT_EQ(+record.MemoryCeiling, 0xA8000000u);
  EXPECT_EQ(+record.MemoryCeilingCopy, 0xA8000000u);
  EXPECT_EQ(+record.MmioSizeInMb, 0x580);
  EXPECT_EQ(+record.Default21, 0x0Fu);
  EXPECT_EQ(+record.Default25, 0xFFFFFFFFu);
  EXPECT_EQ(+record.Default29, 0x0Fu);
  EXPECT_EQ(+record.Default3A, 0x2401);
  EXPECT_EQ(+record.Default68, 0x0Fu);
  EXPECT_EQ(+record.Default70, 0x10u);
  EXPECT_EQ(+record.Default7A, 1);
  EXPECT_EQ(+record.Default8D, 1);
  EXPECT_EQ(+record.SubsystemId, 0x12348086u);
  EXPECT_EQ(std::memcmp(record.OemId, "TAVRO   ", 8), 0);
  EXPECT_EQ(std::memcmp(record.OemTableId, "NIMB    ", 8), 0);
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
    {"LongerThanFourBytesIsNotApplied", std::vector<uint8_t>{0, 0, 0, 0x80, 0}, 0xA8000000, 0x580},
};

class MemoryCeiling : public BenchTest, public ::testing::WithParamInterface<CeilingCase> {};

TEST_P(MemoryCeiling, MovesPciMemoryBaseAndTheCeilingTogether) {
  const CeilingCase& c = GetParam();
  boot([&](sim::Board& b) {
    if (c.variable) {
      b.variables.push_back({u"MemCeil.", gEfiGlobalVariableGuid, *c.variable});
    }
  });
  PLATFORM_INFO record{};
  run([&] {
    SetPlatformInfoDefaults(&record);
    void* variables = nullptr;
    LocateFirstPpi(&gEfiPeiReadOnlyVariable2PpiGuid, nullptr, &variables);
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
