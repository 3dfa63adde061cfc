#include "BoardHook.h"
#include "devices/Chipset.h"
#include "pi/PublishedValues.h"
#include "support/AccessSequence.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;
using sim::acpi::PM1_CNT;
using sim::acpi::PM1_STS;

class EnableFlashWriteHook : public BenchTest {};

TEST_F(EnableFlashWriteHook, SwitchesCachesAndMtrrsOffOnceAndEnablesWritesEveryTime) {
  boot([](sim::Board& b) { b.cr0 = 0x20000033; });  // NW set, CD clear
  run([] { return _ModuleEntryPoint(nullptr, nullptr); });
  mark();

  EXPECT_EQ(run([] { return EnableFlashWrite(); }), published::EFI_SUCCESS);
  // CD set and NW cleared, then the caches written back, then MTRRs disabled, then
  // the flash write enable set by a read-modify-write: nothing else, in this order.
  EXPECT_TRUE(sameAccesses(accessesSinceMark(), {
                                                    "cr R 0/4  CR0",
                                                    "cr W 0/4 40000033  CR0",
                                                    "cpu WBINVD",
                                                    "msr R 2FF/8  IA32_MTRR_DEF_TYPE",
                                                    "msr W 2FF/8 406  IA32_MTRR_DEF_TYPE",
                                                    "mmio R FED010FC/1",
                                                    "mmio W FED010FC/1 01",
                                                }));
  EXPECT_EQ(machine().cpu().cr0, 0x40000033u);
  EXPECT_EQ(machine().cpu().writeBackInvalidates, 1u);
  EXPECT_EQ(machine().cpu().msrs.at(0x2FF), 0x406u);
  EXPECT_EQ(machine().chipset().spi().get(sim::kSpiWriteControl), 0x01u);

  mark();
  machine().chipset().spi().set(sim::kSpiWriteControl, 0);
  EXPECT_EQ(run([] { return EnableFlashWrite(); }), published::EFI_SUCCESS);
  // The second call repeats only the flash write enable.
  EXPECT_TRUE(sameAccesses(accessesSinceMark(), {"mmio R FED010FC/1", "mmio W FED010FC/1 01"}));
  EXPECT_EQ(machine().cpu().writeBackInvalidates, 1u);
  EXPECT_EQ(machine().chipset().spi().get(sim::kSpiWriteControl), 0x01u);
}

struct SleepCase {
  const char* name;  // a wake state at power-on
  uint32_t pm1Control;
  uint32_t pmConfiguration;
  uint16_t pm1Status;
  uint8_t expectedByte;  // 0xAA: left as the caller had it
  bool rewritesControlToS5;
  bool clearsWakeStatus;
};

constexpr uint32_t S3 = 5u << 10, S4 = 6u << 10, S5 = 7u << 10;

const SleepCase kSleepCases[] = {
    {"S3Resume", S3, 0, 0, 3, false, false},
    {"S3WithWakeBit9IsS5", S3, 0x0200, 0, 0xAA, true, true},
    {"S3WithWakeBit14IsS5", S3, 0x4000, 0, 0xAA, true, true},
    {"S3WithBit10BesideTheWakeBitsResumes", S3, 0x0400, 0, 3, false, false},
    {"S3WithStatusBit11IsS5", S3, 0, 0x0800, 0xAA, true, true},
    // The bits beside the wake bits do not count.
    {"S3WithPmConBits13And8Resumes", S3, 0x2100, 0, 3, false, false},
    {"S3WithStatusBits12And10Resumes", S3, 0, 0x1400, 3, false, false},
    {"S3WithSlpEnReadBackResumes", S3 | 0x2000, 0, 0, 3, false, false},
    {"S4Resume", S4, 0, 0, 4, false, false},
    {"S4WithWakeBitsStaysS4", S4, 0x4200, 0x0800, 4, false, true},
    {"NoSleepState", 0, 0, 0, 0xAA, false, false},
    // The sleep types beside S3 and S4 are no resume.
    {"S2IsNotAResume", 4u << 10, 0, 0, 0xAA, false, false},
    {"S1IsNotAResume", 1u << 10, 0, 0, 0xAA, false, false},
    {"S2WithWakeBitsIsNotRewritten", 4u << 10, 0x0200, 0, 0xAA, false, true},
    {"S5IsNotAResume", S5 | 0x1, 0, 0, 0xAA, false, false},
};

class GetSleepTypeHook : public BenchTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(GetSleepTypeHook, ReportsTheResumeStateAndClearsWakeStatus) {
  const SleepCase& c = GetParam();
  boot([&](sim::Board& b) {
    b.pm1Control = c.pm1Control;
    b.pmConfiguration = c.pmConfiguration;
    b.pm1Status = static_cast<uint16_t>(c.pm1Status | 0x8000);
  });
  uint8_t sleepType = 0xAA;
  mark();
  EXPECT_EQ(run([&] { return GetSleepType(&sleepType); }), published::EFI_SUCCESS);
  EXPECT_EQ(sleepType, c.expectedByte);

  // The three reads in this order; PM1_CNT is rewritten with SLP_TYP 7 only when a
  // pending S3 turns into S5; WAK_STS is cleared by writing one to it, and only then.
  std::vector<std::string> expected = {"mmio R FED03020/2", "io R 400/2", "io R 404/2"};
  if (c.rewritesControlToS5) {
    char line[32];
    std::snprintf(line, sizeof line, "io W 404/2 %X", c.pm1Control | S5);
    expected.push_back(line);
  }
  if (c.clearsWakeStatus) {
    expected.push_back("io W 400/2 8000");
  }
  EXPECT_TRUE(sameAccesses(accessesSinceMark(), expected));

  sim::RegisterBlock& acpi = machine().chipset().acpi();
  if (c.rewritesControlToS5) {
    EXPECT_EQ(acpi.get(PM1_CNT), c.pm1Control | S5);
  }
  EXPECT_EQ((acpi.get(PM1_STS) & 0x8000) == 0, c.clearsWakeStatus);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetSleepTypeHook, ::testing::ValuesIn(kSleepCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
