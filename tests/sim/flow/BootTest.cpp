#include <algorithm>
#include <sstream>
#include <string_view>
#include <utility>

#include "board/BoardFile.h"
#include "devices/Chipset.h"
#include "devices/I2c.h"
#include "devices/Pmic.h"
#include "flow/Flow.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"
#include "pi/Ppis.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "report/Report.h"
#include "support/AccessSequence.h"
#include "support/BenchTest.h"
#include "trace/TracePrinting.h"

namespace {

using namespace bench_test;
using sim::operator==;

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
                                      "instance GUID PPI", "GetSleepType", "GetUmaSize", "SendUmaInitDone",
                                      "memory installed", "PostMemoryInit", "BuildPlatformHobs", "End of PEI"}));
  EXPECT_EQ(result.steps.front().status, published::EFI_SUCCESS);
  // Steps follow each other in virtual time.
  for (size_t i = 1; i < result.steps.size(); i++) {
    EXPECT_GE(result.steps[i].startNs, result.steps[i - 1].endNs);
  }
  void* endOfPei = nullptr;
  EXPECT_EQ(locate(published::kEndOfPeiPhasePpi, &endOfPei), published::EFI_SUCCESS);

  std::string text = report(result);
  EXPECT_NE(text.find("BOARD_HOOK_PPI                           by peiboard"), std::string::npos) << text;
  EXPECT_NE(text.find("memory pool: 64 bytes"), std::string::npos) << text;  // the hook block
  EXPECT_NE(text.find("Outcome: handoff"), std::string::npos) << text;
}

// The memory initialization asks for the sleep type on every boot, after
// EarlyPlatformInit: the hook reads the power-management word at 0xFED03020, PM1_STS
// and PM1_CNT. EarlyPlatformInit has written one to the word's bit 14 by then, which
// clears that failure status, so an S3 resume is reported as such; a power failure
// that PM1_STS still holds (bit 11, kept on a resume) turns a pending S3 into S5
// (SLP_TYP 7), clears WAK_STS and reports no sleep state.
TEST_F(Boot, TheFlowAsksForTheSleepTypeOnEveryBootBeforeTheUmaNegotiation) {
  constexpr uint32_t kS3 = 5u << 10, kS4 = 6u << 10;
  const char* const kReads[] = {"mmio R FED03020/2", "io R 400/2", "io R 404/2"};
  const char* const kClearWakeStatus = "io W 400/2 8000";
  const char* const kS3BecomesS5 = "io W 404/2 1C00";  // SLP_TYP 7
  struct Case {
    const char* name;
    EFI_BOOT_MODE bootMode;
    uint32_t pm1Control;
    uint16_t pm1Status;
    const char* note;
    bool s3BecomesS5;
    bool wakeStatusCleared;
  };
  constexpr uint16_t kPowerFailure = 0x0800;
  const Case kCases[] = {
      {"normal boot", 0, 0, 0, "no sleep state", false, false},
      {"S3 resume", published::BOOT_ON_S3_RESUME, kS3, 0, "S3", false, false},
      {"S3 resume after a power failure", published::BOOT_ON_S3_RESUME, kS3, kPowerFailure, "no sleep state", true,
       true},
      {"S4 wake", 0, kS4, 0, "S4", false, false},
      {"flash update", published::BOOT_ON_FLASH_UPDATE, 0, 0, "no sleep state", false, false},
  };
  for (const Case& c : kCases) {
    sim::BootResult result = boot([&](sim::Board& b) {
      b.bootMode = c.bootMode;
      b.pm1Control = c.pm1Control;
      b.pm1Status = c.pm1Status;
    });
    std::vector<std::string> names = stepNames(result);
    auto at = std::find(names.begin(), names.end(), "GetSleepType");
    ASSERT_NE(at, names.end()) << c.name;
    EXPECT_EQ(*(at - 1), "instance GUID PPI") << c.name;
    EXPECT_EQ(*(at + 1), "GetUmaSize") << c.name;
    const sim::StepRecord& step = result.steps[static_cast<size_t>(at - names.begin())];
    EXPECT_EQ(step.status, published::EFI_SUCCESS) << c.name;
    EXPECT_EQ(step.note, c.note) << c.name;
    std::vector<std::string> expected(std::begin(kReads), std::end(kReads));
    if (c.s3BecomesS5) {
      expected.push_back(kS3BecomesS5);
    }
    if (c.wakeStatusCleared) {
      expected.push_back(kClearWakeStatus);
    }
    // The hardware the step reaches (the flow's own lookup of the next PPI aside).
    EXPECT_TRUE(sameAccesses(
        inSpaces(stepAccesses(machine().trace().expand(), "GetSleepType"), {sim::Space::Mmio, sim::Space::Io}),
        expected))
        << c.name;
    EXPECT_NE(report(result).find("GetSleepType"), std::string::npos) << c.name;
  }
}

// On a flash-update boot, and only then, the flow enables flash writes once the HOBs
// are built: caches off (CR0 read and written), written back, the MTRRs switched off
// (IA32_MTRR_DEF_TYPE read and written), then bit 0 of the byte at SpiBase + 0xFC set.
TEST_F(Boot, AFlashUpdateBootEnablesFlashWritesAfterTheHobsAndNoOtherBootDoes) {
  sim::BootResult update = boot([](sim::Board& b) { b.bootMode = published::BOOT_ON_FLASH_UPDATE; });
  EXPECT_EQ(update.outcome, sim::Outcome::Handoff);
  std::vector<std::string> names = stepNames(update);
  auto at = std::find(names.begin(), names.end(), "EnableFlashWrite");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(*(at - 1), "BuildPlatformHobs");
  EXPECT_EQ(*(at + 1), "End of PEI");
  EXPECT_EQ(update.steps[static_cast<size_t>(at - names.begin())].status, published::EFI_SUCCESS);
  EXPECT_TRUE(sameAccesses(stepAccesses(machine().trace().expand(), "EnableFlashWrite"),
                           {"cr R 0/4  CR0", "cr W 0/4 40000033  CR0", "cpu WBINVD", "msr R 2FF/8  IA32_MTRR_DEF_TYPE",
                            // PostMemoryInit left 0xC00 (MTRRs and fixed ranges on): E goes.
                            "msr W 2FF/8 400  IA32_MTRR_DEF_TYPE", "mmio R FED010FC/1", "mmio W FED010FC/1 01"}));
  EXPECT_EQ(machine().chipset().spi().get(sim::kSpiWriteControl), 0x01u);
  EXPECT_NE(report(update).find("EnableFlashWrite"), std::string::npos);

  for (EFI_BOOT_MODE mode : {EFI_BOOT_MODE{0}, published::BOOT_ON_S3_RESUME, published::BOOT_IN_RECOVERY_MODE}) {
    sim::BootResult other = boot([&](sim::Board& b) { b.bootMode = mode; });
    names = stepNames(other);
    EXPECT_EQ(std::find(names.begin(), names.end(), "EnableFlashWrite"), names.end()) << "boot mode " << mode;
    EXPECT_EQ(machine().chipset().spi().get(sim::kSpiWriteControl), 0x00u) << "boot mode " << mode;
  }
}

// A service call that fails gives each hook the status its failure path defines, and
// what the hook did not do is missing from the HOBs and the PCD store.
TEST_F(Boot, AFailedServiceCallGivesEachHookTheStatusItsFailurePathDefines) {
  // The number of the first GetHobList call BuildPlatformHobs makes, from a boot
  // without faults: the PMIC accesses before it look the HOB list up many times.
  BenchTest::boot().pei().faults().keepLog();
  sim::BootResult baseline = sim::runBoot(machine());
  uint64_t buildStartNs = 0;
  for (const sim::StepRecord& step : baseline.steps) {
    if (step.name == "BuildPlatformHobs") {
      buildStartNs = step.startNs;
    }
  }
  uint32_t hobListCalls = 0;
  for (const auto& call : machine().pei().faults().log()) {
    if (call.service == sim::Service::GetHobList && call.timeNs < buildStartNs) {
      hobListCalls++;
    }
  }
  const std::string firstHobListCallOfBuild =
      "faults.fail_service=[\"GetHobList@" + std::to_string(hobListCalls + 1) + "\"]";
  struct HookStatus {
    const char* hook;  // a step, or "SMBus callback" / "End-of-PEI callback"
    std::optional<EFI_STATUS> status;
  };
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    std::vector<HookStatus> statuses;
    size_t callbacks;   // notification callbacks called
    size_t cpuHobs;     // BuildPlatformHobs built the CPU HOB
    size_t unusedHobs;  // the End-of-PEI callback retired the flash volume the board has a HOB of
    bool instanceGuidStored;
  };
  const Case kCases[] = {
      // PreMemoryInit returns the status of the instance-GUID notification it registers:
      // the callback is never called and PCD token 5 stays unset.
      {"NotifyPpi in PreMemoryInit",
       {"setup.feature_flag=1", "faults.fail_service=[\"NotifyPpi@1\"]"},
       {{"PreMemoryInit", 0x80000009}, {"EarlyPlatformInit", 0}, {"BuildPlatformHobs", 0}},
       2,
       1,
       1,
       false},
      // The End-of-PEI callback returns the status of GetBootMode, and with the boot
      // mode unread takes a normal boot: the volumes are retired all the same.
      {"GetBootMode in the End-of-PEI callback",
       {"faults.fail_service=[\"GetBootMode@3\"]"},
       {{"EarlyPlatformInit", 0}, {"End-of-PEI callback", 0x80000007}},
       2,
       1,
       1,
       false},
      // Without the HOB list BuildPlatformHobs finds no record: EFI_UNSUPPORTED, no HOB.
      {"GetHobList in BuildPlatformHobs",
       {firstHobListCallOfBuild},
       {{"BuildPlatformHobs", 0x80000003}, {"End-of-PEI callback", 0}},
       2,
       0,
       1,
       false},
      // No platform record (its HOB could not be created): EarlyPlatformInit stops
      // before it registers the notifications, BuildPlatformHobs builds nothing.
      {"CreateHob of the platform record",
       {"faults.fail_service=[\"CreateHob@2\"]"},
       {{"PreMemoryInit", 0}, {"EarlyPlatformInit", 0x8000000E}, {"BuildPlatformHobs", 0x80000003}},
       0,
       0,
       0,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sim::BootResult result = boot([&](sim::Board& b) {
      for (const std::string& setting : c.settings) {
        sim::applyBoardSetting(b, setting);
      }
    });
    EXPECT_EQ(result.outcome, sim::Outcome::Handoff);
    auto statusOf = [&](const std::string& hook) -> std::optional<EFI_STATUS> {
      for (const auto& call : machine().pei().callbackCalls()) {
        if ((hook == "SMBus callback" && call.guid == published::kSmbusPpi) ||
            (hook == "End-of-PEI callback" && call.guid == published::kEndOfPeiPhasePpi)) {
          return call.status;
        }
      }
      for (const sim::StepRecord& step : result.steps) {
        if (step.name == hook) {
          return step.status;
        }
      }
      ADD_FAILURE() << hook << " did not run";
      return std::nullopt;
    };
    for (const HookStatus& expected : c.statuses) {
      EXPECT_EQ(statusOf(expected.hook), expected.status) << expected.hook;
    }
    std::vector<sim::DecodedHob> hobs = sim::decodeHobList(machine());
    auto count = [&](uint16_t type) {
      return static_cast<size_t>(
          std::count_if(hobs.begin(), hobs.end(), [&](const auto& h) { return h.type == type; }));
    };
    EXPECT_EQ(machine().pei().callbackCalls().size(), c.callbacks);
    EXPECT_EQ(count(published::EFI_HOB_TYPE_CPU), c.cpuHobs);
    EXPECT_EQ(count(published::EFI_HOB_TYPE_UNUSED), c.unusedHobs);
    EXPECT_EQ(machine().pei().others().pcd().count(5), c.instanceGuidStored ? 1u : 0u);
  }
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
        if (accesses[i].i2c() != nullptr && accesses[i].i2c()->bus == 0) {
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
    if (e.space == sim::Space::MessageBus && e.address == 0x07 &&
        e.detail.find("port 0x04") != std::string_view::npos) {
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
                         {"address 0x69, command 0x87, operation 4, length 1", published::EFI_SUCCESS},
                         {"address 0x69, command 0x00, operation 8, length 32", published::EFI_SUCCESS},
                         {"address 0x69, command 0x00, operation 9, length 32", published::EFI_SUCCESS},
                         {"address 0x69, command 0x00, operation 8, length 32", published::EFI_SUCCESS},
                     }));

    void* ppi = nullptr;
    ASSERT_EQ(locate(published::kSmbusPpi, &ppi), published::EFI_SUCCESS);
    auto* smbus = static_cast<EFI_PEI_SMBUS_PPI*>(ppi);
    uint8_t identification = 0;
    UINTN length = 1;
    mark();
    EFI_STATUS status = run([&] {
      return smbus->Execute(machine().pei().services(), smbus, 0x69, 0x87, published::EfiSmbusReadByte, 1, &length,
                            &identification);
    });
    EXPECT_EQ(status, checksPec ? published::EFI_DEVICE_ERROR : published::EFI_SUCCESS);
    std::vector<sim::TraceEntry> notes = accessesSinceMark(sim::Space::Bench);
    EXPECT_EQ(notes.size(), checksPec ? 1u : 0u);
    if (checksPec && !notes.empty()) {
      EXPECT_EQ(notes[0].detail, "the device at 0x69 refused a transfer with a packet error code");
    }
  }
}

TEST_F(Boot, WithoutAnyHookTableTheFlowHalts) {
  sim::BootResult result = boot([](sim::Board& b) { b.earlierBoardHook = false; });
  EXPECT_EQ(result.steps.front().status, published::EFI_INVALID_PARAMETER);
  EXPECT_EQ(result.outcome, sim::Outcome::Halt);
  EXPECT_EQ(result.steps.size(), 1u);
}

TEST_F(Boot, WhenTheEntryCannotAllocateTheFlowFindsOnlyTheEarlierEmptyTable) {
  sim::BootResult result = boot([](sim::Board& b) { b.serviceFaults.fail(sim::Service::Allocation, 1); });
  EXPECT_EQ(result.steps.front().status, published::EFI_OUT_OF_RESOURCES);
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
