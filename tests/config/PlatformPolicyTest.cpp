#include "PeiSupport.h"
#include "PlatformInfo.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "support/BenchTest.h"
#include "support/Setup.h"

namespace {

using namespace bench_test;

// Setup offsets a case leaves out are zero. The same Setup byte can give different policy bytes:
// 0x1D9 = 2 gives policy byte 0x1E = 0 at revision 3, but 1 at revision 5.
struct PolicyCase {
  const char* name;
  std::vector<std::pair<uint16_t, uint8_t>> setup;
  uint8_t chipsetRevision;
  std::vector<std::pair<uint8_t, uint8_t>> expected;  // policy offset, value
};

// Revision 3 is stepping 1, revision 5 stepping 2.
const PolicyCase kPolicyCases[] = {
    {"CopiesTheSetupBytes",
     {{0x11B, 0x01},
      {0x11D, 0x44},
      {0x117, 0x03},
      {0x11C, 0x55},
      {0x116, 0x66},
      {0x1D9, 0x05},
      {0x12A, 0x77},
      {0x12B, 0x04}},
     3,
     {{0x17, 0x01},
      {0x18, 0x00},
      {0x19, 0x44},
      {0x1A, 0x03},
      {0x1C, 0x55},
      {0x1D, 0x66},
      {0x1E, 0x05},
      {0x27, 0x77},
      {0x28, 0x04},
      {0x13, 1},
      {0x14, 1}}},
    {"ModeTwoClearsTheAllowedByte", {{0x117, 0x02}, {0x116, 0x01}}, 3, {{0x1A, 0x02}, {0x1D, 0x00}}},
    {"SteppingOptionTwoOnStepping1", {{0x1D9, 0x02}}, 3, {{0x1E, 0x00}}},
    {"SteppingOptionTwoOnStepping2", {{0x1D9, 0x02}}, 5, {{0x1E, 0x01}}},
    {"Option28ThreeWithVariantBit", {{0x12B, 0x03}, {0x1FD, 0x80}}, 3, {{0x28, 0x02}}},
    {"Option28ThreeWithoutVariantBit", {{0x12B, 0x03}, {0x1FD, 0x7F}}, 3, {{0x28, 0x01}}},
    // Each choice with the values on both sides of the one that selects.
    {"ModeOneKeepsTheAllowedByte", {{0x117, 0x01}, {0x116, 0x01}}, 3, {{0x1A, 0x01}, {0x1D, 0x01}}},
    {"SteppingOptionOneIsCopied", {{0x1D9, 0x01}}, 3, {{0x1E, 0x01}}},
    {"SteppingOptionThreeIsCopied", {{0x1D9, 0x03}}, 5, {{0x1E, 0x03}}},
    {"SteppingOptionTwoOnStepping3", {{0x1D9, 0x02}}, 7, {{0x1E, 0x01}}},
    {"SteppingOptionTwoOnStepping0", {{0x1D9, 0x02}}, 1, {{0x1E, 0x00}}},
    {"Option28TwoIsCopied", {{0x12B, 0x02}, {0x1FD, 0x00}}, 3, {{0x28, 0x02}}},
    {"Option28FourWithVariantBit", {{0x12B, 0x04}, {0x1FD, 0x80}}, 3, {{0x28, 0x04}}},
};

class PlatformPolicy : public BenchTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PlatformPolicy, IsInstalledWithTheBytesSetupAndSteppingGive) {
  const PolicyCase& c = GetParam();
  boot([&](sim::Board& b) { b.chipsetRevision = c.chipsetRevision; });
  SETUP_CONFIG setup{};
  for (auto [offset, value] : c.setup) {
    setup.Bytes[offset] = value;
  }
  EXPECT_EQ(run([&] { return InstallPlatformPolicyPpi(FindPeiServices(), &setup); }), published::EFI_SUCCESS);

  void* ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  ASSERT_EQ(locate(published::kPlatformPolicyPpi, &ppi, &descriptor), published::EFI_SUCCESS);
  // 0x10 marks a PPI descriptor and 0x80000000 the end of the list, so the Foundation reads no
  // entry after this one.
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  auto* bytes = static_cast<const uint8_t*>(ppi);
  std::vector<uint8_t> expected(sizeof(PLATFORM_POLICY_PPI), 0);
  for (auto [offset, value] : c.expected) {
    expected[offset] = value;
  }
  // These two bytes are 1 whatever the Setup bytes and revision, so a case need not name them.
  expected[0x13] = expected[0x14] = 1;
  // Every byte the table does not name is zero.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof(PLATFORM_POLICY_PPI)), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformPolicy, ::testing::ValuesIn(kPolicyCases),
                         [](const auto& info) { return std::string(info.param.name); });

class PlatformPolicyAllocation : public BenchTest, public ::testing::WithParamInterface<uint32_t> {};

// Without memory for the descriptor or the interface the PPI is skipped, not built
// through a null pointer.
TEST_P(PlatformPolicyAllocation, FailureInstallsNoPpi) {
  // The parameter is the number of the allocation that fails: 1 for the first, 2 for the second.
  boot([](sim::Board& b) { b.serviceFaults.fail(sim::Service::Allocation, GetParam()); });
  SETUP_CONFIG setup{};
  EXPECT_EQ(run([&] { return InstallPlatformPolicyPpi(FindPeiServices(), &setup); }), published::EFI_SUCCESS);
  void* ppi = nullptr;
  EXPECT_EQ(locate(published::kPlatformPolicyPpi, &ppi), published::EFI_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(DescriptorOrInterface, PlatformPolicyAllocation, ::testing::Values(1u, 2u));

}  // namespace
