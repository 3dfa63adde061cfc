#include <cstring>

#include "PeiSupport.h"
#include "SetupConfig.h"
#include "pi/PublishedValues.h"
#include "support/BenchTest.h"
#include "support/Setup.h"

namespace {

using namespace bench_test;

class SetupVariable : public BenchTest {
 protected:
  // The copy starts as garbage so that a test sees what the read left in it.
  EFI_STATUS read(SETUP_CONFIG& setup) {
    std::memset(&setup, 0x5A, sizeof setup);
    return run([&] { return ReadSetupVariable(FindPeiServices(), &setup); });
  }
  static bool allZero(const SETUP_CONFIG& setup) {
    for (uint8_t byte : setup.Bytes) {
      if (byte != 0) {
        return false;
      }
    }
    return true;
  }
};

TEST_F(SetupVariable, CopiesTheFirst0x212BytesOfTheVariable) {
  boot([](sim::Board& b) {
    // 0x211 is the last offset inside the 0x212 bytes copied and 0x212 the first one past them, so
    // the values sit on both sides of the limit.
    b.variables.push_back(setupVariable({{0x000, 0x11}, {0x1FD, 0x80}, {0x211, 0x22}, {0x212, 0x33}}));
  });
  SETUP_CONFIG setup;
  EXPECT_EQ(read(setup), published::EFI_SUCCESS);
  EXPECT_EQ(setup.Bytes[0x000], 0x11);
  EXPECT_EQ(SetupByte(&setup, setup::kPlatformVariant), 0x80);
  EXPECT_EQ(setup.Bytes[0x211], 0x22);
  // The variable service is looked up, then the 700-byte buffer allocated (the pool's
  // HOB is the Foundation's), then the whole buffer offered to the variable store.
  std::vector<std::string> calls;
  // The whole list is compared, so an added, missing or reordered service call fails the test.
  for (const sim::TraceEntry& call : accessesSinceMark(sim::Space::Service)) {
    calls.push_back(std::string(call.name) + " " + std::string(call.detail));
  }
  // 0x2BC is 700, the buffer; the HOB is 0x2C4 because its 8-byte header comes on top.
  EXPECT_EQ(calls, (std::vector<std::string>{"LocatePpi EFI_PEI_READ_ONLY_VARIABLE2_PPI", "AllocatePool 0x2bc bytes",
                                             "CreateHob type 0x7, 0x2c4 bytes",
                                             "GetVariable \"Setup\" Setup vendor, buffer of 700 bytes"}));
}

TEST_F(SetupVariable, AShortVariableLeavesTheRestZero) {
  // The variable ends at 0x20, so offset 0x100 lies past its data; the read still succeeds and
  // must have cleared that byte.
  boot([](sim::Board& b) { b.variables.push_back(setupVariable({{0x010, 0x7}}, 0x20)); });
  SETUP_CONFIG setup;
  EXPECT_EQ(read(setup), published::EFI_SUCCESS);
  EXPECT_EQ(setup.Bytes[0x010], 0x7);
  EXPECT_EQ(setup.Bytes[0x100], 0);
}

// The describe function shapes the board before the boot; status is what the read must then
// return.
struct FailedRead {
  const char* name;
  std::function<void(sim::Board&)> describe;
  EFI_STATUS status;
};

class SetupVariableFailure : public SetupVariable, public ::testing::WithParamInterface<FailedRead> {};

// A read that fails leaves every byte zero, whatever the pool held.
TEST_P(SetupVariableFailure, LeavesTheCopyAllZero) {
  boot(GetParam().describe);
  SETUP_CONFIG setup;
  EXPECT_EQ(read(setup), GetParam().status);
  EXPECT_TRUE(allZero(setup));
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupVariableFailure,
                         ::testing::Values(FailedRead{"Missing", [](sim::Board&) {}, published::EFI_NOT_FOUND},
                                           FailedRead{"LargerThanTheBuffer",
                                                      [](sim::Board& b) {
                                                        b.variables.push_back(setupVariable({{1, 1}}, 701));
                                                      },
                                                      published::EFI_BUFFER_TOO_SMALL},
                                           FailedRead{"NoBuffer",
                                                      [](sim::Board& b) {
                                                        b.variables.push_back(setupVariable({{1, 1}}));
                                                        b.serviceFaults.fail(sim::Service::Allocation, 1);
                                                      },
                                                      published::EFI_OUT_OF_RESOURCES},
                                           FailedRead{"NoVariableService",
                                                      [](sim::Board& b) {
                                                        b.variables.push_back(setupVariable({{1, 1}}));
                                                        b.variablePpi = false;
                                                      },
                                                      published::EFI_NOT_FOUND},
                                           // The lookup of the variable service fails although it is there.
                                           FailedRead{"VariableServiceLookupFails",
                                                      [](sim::Board& b) {
                                                        b.variables.push_back(setupVariable({{1, 1}}));
                                                        b.serviceFaults.fail(sim::Service::LocatePpi, 1);
                                                      },
                                                      published::EFI_NOT_FOUND},
                                           // The read itself fails: its status, and zeros.
                                           FailedRead{"ReadFails",
                                                      [](sim::Board& b) {
                                                        b.variables.push_back(setupVariable({{1, 1}}));
                                                        b.serviceFaults.fail(sim::Service::GetVariable, 1, 0x80000007);
                                                      },
                                                      published::EFI_DEVICE_ERROR}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
