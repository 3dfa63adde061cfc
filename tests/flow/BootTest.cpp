#include <sstream>
#include <string_view>
#include <utility>

#include "devices/I2c.h"
#include "devices/Pmic.h"
#include "flow/Flow.h"
#include "pei/PeiFoundation.h"
#include "pi/Guids.h"
#include "pi/Ppis.h"
#include "report/Report.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

class Boot : public BenchTest {
 protected:
  sim::BootResult boot(const std::function<void(sim::Board&)>& describe = {}) {
    BenchTest::boot(describe);
    return sim::runBoot(machine());
  }

  std::vector<std::string> stepNames(const sim::BootResult& result) {
    std::vector<std::string> names;
    for (const auto& step : result.steps) {
      names.push_back(step.name);
    }
    return names;
  }

  std::string report(const sim::BootResult& result) {
    std::ostringstream text;
    sim::printReport(text, machine(), result);
    return text.str();
  }
};

TEST_F(Boot, DefaultBoardRunsTheEntryAndEveryHookToTheHandoff) {
  sim::BootResult result = boot();
  EXPECT_EQ(result.outcome, sim::Outcome::Handoff);
  EXPECT_EQ(stepNames(result),
            (std::vector<std::string>{"entry", "PreMemoryInit", "EarlyPlatformInit", "SMBus service",
                                      "instance GUID PPI", "GetUmaSize", "SendUmaInitDone", "memory installed", "PostMemoryInit",
                                      "BuildPlatformHobs", "End of PEI"}));
  EXPECT_EQ(result.steps.front().status, EFI_SUCCESS);
  // Steps follow each other in virtual time.
  for (size_t i = 1; i < result.steps.size(); i++) {
    EXPECT_GE(result.steps[i].startNs, result.steps[i - 1].endNs);
  }
  void* endOfPei = nullptr;
  EXPECT_EQ(locate(gEfiPeiEndOfPeiPhasePpiGuid, &endOfPei), EFI_SUCCESS);

  std::string text = report(result);
  EXPECT_NE(text.find("BOARD_HOOK_PPI                           by peiboard"), std::string::npos) << text;
  EXPECT_NE(text.find("memory pool: 64 bytes"), std::string::npos) << text;  // the hook block
  EXPECT_NE(text.find("Outcome: handoff"), std::string::npos) << text;
}

// Every transfer on bus 0 reaches its device by the end of the boot, in time order
// with everything else, whether or not the module looked at the controller after it,
// and the report counts it. The writes of the pre-memory hook to the device at 0x23
// (bit 4 of 0x0D cleared from 0x5A, 0x05 zeroed) and the charger's four settings are
// the last transfers on that bus.
TEST_F(Boot, EveryI2cTransferEndsInTimeOrderAndReachesItsDevice) {
  struct Case {
    const char* what;
    std::function<void(sim::Board&)> describe;
    std::vector<std::string> bus0;
  };
  const std::vector<std::string> device23 = {
      "bus 0 addr 0x23 reg 0x0d -> 0x5a ack | S 23+W A 0d A Sr 23+R A 5a N P",
      "bus 0 addr 0x23 reg 0x0d <- 0x4a ack | S 23+W A 0d A 4a A P",
      "bus 0 addr 0x23 reg 0x05 <- 0x00 ack | S 23+W A 05 A 00 A P",
  };
  std::vector<std::string> withCharger = device23;
  for (auto [reg, value] : {std::pair{"00", "37"}, {"02", "80"}, {"03", "11"}, {"05", "8c"}}) {
    withCharger.push_back(std::string("bus 0 addr 0x6b reg 0x") + reg + " -> 0x00 ack | S 6b+W A " + reg +
                          " A Sr 6b+R A 00 N P");
    withCharger.push_back(std::string("bus 0 addr 0x6b reg 0x") + reg + " <- 0x" + value + " ack | S 6b+W A " + reg +
                          " A " + value + " A P");
  }
  const Case cases[] = {
      {"default board", {}, device23},
      {"type 6 with the external charger",
       [](sim::Board& b) {
         b.pmic.type = sim::PmicType::Type6;
         b.pmic.externalCharger = true;
       },
       withCharger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BenchTest::boot(c.describe);
    // Folded runs expand at the times of their first pass; unfolded, every entry keeps
    // the time it was recorded at.
    machine().trace().stopFoldingRuns();
    EXPECT_EQ(sim::runBoot(machine()).outcome, sim::Outcome::Handoff);
    const std::vector<sim::TraceEntry> accesses = machine().trace().expand();
    std::vector<std::string> bus0;
    uint64_t transfers = 0;
    for (size_t i = 0; i < accesses.size(); i++) {
      if (i > 0) {
        ASSERT_GE(accesses[i].timeNs, accesses[i - 1].timeNs) << "entry " << i << ": " << sim::formatEntry(accesses[i]);
      }
      if (accesses[i].space == sim::Space::I2c) {
        transfers++;
        if ((accesses[i].address >> 24) == 0) {
          bus0.emplace_back(accesses[i].detail);
        }
      }
    }
    EXPECT_EQ(bus0, c.bus0);
    EXPECT_EQ(sim::countTrace(machine().trace()).i2cTransfers, transfers);
    // The device has the values, read through the back door without bringing the bus up to date.
    const sim::RegisterBlock& device = machine().i2c().registerDevice(0, 0x23).registers();
    EXPECT_EQ(device.get(0x0D), 0x4Au);
    EXPECT_EQ(device.get(0x05), 0x00u);
    if (machine().board().pmic.externalCharger) {
      EXPECT_EQ(machine().pmic().registerValue(0, 0x6B, 0x05), 0x8Cu);
    }
  }
}

// With the other master of bus 4 taking the bus at every release of the semaphore, a
// type-6 board (every PMIC access under the semaphore) boots without a collision, and
// the other master had its turn after each release.
TEST_F(Boot, ATypeSixBoardSharesBusFourWithTheOtherMaster) {
  sim::BootResult result = boot([](sim::Board& b) {
    b.pmic.type = sim::PmicType::Type6;
    b.messageBus.otherMasterBusUs = 100;
  });
  EXPECT_EQ(result.outcome, sim::Outcome::Handoff);
  // A release is the write after a read that found the semaphore owned (bit 0).
  uint64_t releases = 0;
  uint64_t turns = 0;
  bool owned = false;
  for (const sim::TraceEntry& e : machine().trace().expand()) {
    if (e.space == sim::Space::MessageBus && e.address == 0x07 && e.detail.find("port 0x04") != std::string_view::npos) {
      if (e.write && owned && (e.value & 1) == 0) {
        releases++;
      }
      owned = !e.write && (e.value & 1) != 0;
    }
    if (e.space == sim::Space::Bench && e.detail.starts_with("bus 4: the other master holds the bus until ")) {
      turns++;
    }
  }
  EXPECT_GT(releases, 10u);
  EXPECT_EQ(turns, releases);
}

// The SMBus device at 0x69 may check for a packet error code; the module sends none,
// so a device that checks programs as one that does not. The device does refuse a
// transfer that carries one.
TEST_F(Boot, AnSmbusDeviceThatChecksPecGetsNoneFromTheModule) {
  for (bool checksPec : {false, true}) {
    SCOPED_TRACE(checksPec ? "checks PEC" : "no PEC check");
    sim::BootResult result = boot([&](sim::Board& b) { b.smbus.checksPec = checksPec; });
    EXPECT_EQ(result.outcome, sim::Outcome::Handoff);
    // Identification, block read, block write, block read again: each without PEC and
    // each successful.
    std::vector<std::pair<std::string, uint64_t>> calls;
    for (const sim::TraceEntry& e : machine().trace().expand()) {
      if (e.space == sim::Space::Service && std::string_view(e.name) == "SmbusExecute") {
        calls.emplace_back(e.detail, e.value);
      }
      EXPECT_EQ(e.detail.find("packet error code"), std::string_view::npos) << e.detail;
    }
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, uint64_t>>{
                         {"address 0x69, command 0x87, operation 4, length 1", EFI_SUCCESS},
                         {"address 0x69, command 0x00, operation 8, length 32", EFI_SUCCESS},
                         {"address 0x69, command 0x00, operation 9, length 32", EFI_SUCCESS},
                         {"address 0x69, command 0x00, operation 8, length 32", EFI_SUCCESS},
                     }));

    void* ppi = nullptr;
    ASSERT_EQ(locate(gEfiPeiSmbusPpiGuid, &ppi), EFI_SUCCESS);
    auto* smbus = static_cast<EFI_PEI_SMBUS_PPI*>(ppi);
    uint8_t identification = 0;
    UINTN length = 1;
    mark();
    EFI_STATUS status = run([&] {
      return smbus->Execute(machine().pei().services(), smbus, 0x69, 0x87, EfiSmbusReadByte, 1, &length, &identification);
    });
    EXPECT_EQ(status, checksPec ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    std::vector<sim::TraceEntry> notes = accessesSinceMark(sim::Space::Bench);
    EXPECT_EQ(notes.size(), checksPec ? 1u : 0u);
    if (checksPec && !notes.empty()) {
      EXPECT_EQ(notes[0].detail, "the device at 0x69 refused a transfer with a packet error code");
    }
  }
}

TEST_F(Boot, WithoutAnyHookTableTheFlowHalts) {
  sim::BootResult result = boot([](sim::Board& b) { b.earlierBoardHook = false; });
  EXPECT_EQ(result.steps.front().status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(result.outcome, sim::Outcome::Halt);
  EXPECT_EQ(result.steps.size(), 1u);
}

TEST_F(Boot, WhenTheEntryCannotAllocateTheFlowFindsOnlyTheEarlierEmptyTable) {
  sim::BootResult result = boot([](sim::Board& b) { b.allocationFaults.failNth = 1; });
  EXPECT_EQ(result.steps.front().status, EFI_OUT_OF_RESOURCES);
  // The earlier module's table has no hooks: every hook step is skipped.
  for (const sim::StepRecord& step : result.steps) {
    if (step.name == "PreMemoryInit" || step.name == "EarlyPlatformInit" || step.name == "PostMemoryInit" ||
        step.name == "BuildPlatformHobs") {
      EXPECT_FALSE(step.status) << step.name;
      EXPECT_EQ(step.note, "slot empty");
    }
  }
  EXPECT_EQ(result.outcome, sim::Outcome::Handoff);
}

TEST_F(Boot, TheSameBoardGivesTheSameTraceByteForByte) {
  auto traceText = [&] {
    boot();
    std::ostringstream text;
    sim::printTrace(text, machine().trace());
    return text.str();
  };
  std::string first = traceText();
  EXPECT_EQ(first, traceText());
  EXPECT_GT(first.size(), 1000u);
}

}  // namespace
