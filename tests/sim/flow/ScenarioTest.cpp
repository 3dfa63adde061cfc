// Every board of the scenario library boots to its outcome, with the facts that make
// it that situation.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Text.h"
#include "board/BoardFile.h"
#include "devices/Chipset.h"
#include "devices/Engine.h"
#include "devices/I2c.h"
#include "devices/Pmic.h"
#include "devices/Rtc.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedGuids.h"
#include "report/MtrrMap.h"
#include "report/Report.h"
#include "support/Booted.h"
#include "trace/TracePrinting.h"

namespace {

using bench_test::Booted;

struct Scenario {
  const char* board;
  sim::Outcome outcome;
  std::function<void(const Booted&)> facts;
};

const Scenario kScenarios[] = {
    {"default", sim::Outcome::Handoff,
     [](const Booted& b) {
       // The record carries board 6 and the TSC frequency is kept for later phases.
       std::vector<uint8_t> record = b.guidHobData(published::kPlatformInfoHob);
       ASSERT_GE(record.size(), 0xF1u);
       EXPECT_EQ(record[0x02], 6);
       EXPECT_EQ(b.hobs("TSC_FREQUENCY_HOB"), 1u);
       EXPECT_EQ(b.hobs("CPU: 36 memory address bits"), 1u);
     }},
    {"pmic-type1-00", sim::Outcome::Handoff,
     [](const Booted& b) {
       // Identity 0x00 takes 0xC7 for the regulator register, and the separate charger.
       EXPECT_EQ(b.machine->pmic().registerValue(4, 0x6E, 0x23), 0xC7);
       EXPECT_GT(b.transfers(0, 0x6B), 0u);
     }},
    {"pmic-type1-2b", sim::Outcome::Handoff,
     [](const Booted& b) {
       EXPECT_EQ(b.machine->pmic().registerValue(4, 0x6E, 0x23), 0xC7);
       // Identity 0x2B writes its secondary register 0xE0.
       EXPECT_EQ(b.machine->pmic().registerValue(4, 0x5E, 0xE0), 0x0C);
     }},
    {"pmic-type1-1f", sim::Outcome::Handoff,
     [](const Booted& b) {
       // Identity 0x1F keeps the table's 0xCB and gets its settings before memory.
       EXPECT_EQ(b.machine->pmic().registerValue(4, 0x6E, 0x23), 0xCB);
       EXPECT_EQ(b.machine->pmic().registerValue(4, 0x6E, 0xF5), 0x50);
     }},
    {"pmic-type6", sim::Outcome::Handoff,
     [](const Booted& b) {
       // The type-6 board settings reach the PMIC at 0x5E.
       EXPECT_EQ(b.machine->pmic().registerValue(4, 0x5E, 0x45), 0x0D);
       EXPECT_GT(b.transfers(0, 0x6B), 0u);
     }},
    {"no-pmic", sim::Outcome::Handoff,
     [](const Booted& b) {
       // Nothing answers on bus 4; the separate charger is programmed instead.
       for (const sim::TraceEntry& e : b.machine->trace().expand()) {
         if (e.space == sim::Space::I2c && e.i2c()->bus == 4) {
           EXPECT_FALSE(e.i2c()->acknowledged) << e.detail;
         }
       }
       EXPECT_GT(b.transfers(0, 0x6B), 0u);
     }},
    {"s3-resume", sim::Outcome::Handoff,
     [](const Booted& b) {
       // No image copy and no digest check on a resume; the HPET is enabled.
       EXPECT_EQ(b.hobs("0x22f000 bytes"), 0u);
       EXPECT_EQ(b.machine->chipset().hpet().get(sim::kHpetConfiguration) & 1, 1u);
       EXPECT_EQ(b.machine->chipset().acpi().get(sim::acpi::PM1_CNT) & 0x1C00, 0u);
     }},
    {"s4-wake", sim::Outcome::Handoff, [](const Booted& b) { EXPECT_EQ(b.machine->pei().handoff()->BootMode, 0x05u); }},
    {"recovery", sim::Outcome::Handoff,
     [](const Booted& b) {
       // A recovery boot marks CMOS 0x17 and announces both flash volumes.
       EXPECT_EQ(b.extendedCmos(0x17), 1);
       EXPECT_EQ(b.hobs("firmware volume: 0xfffc0000"), 1u);
     }},
    {"flash-update", sim::Outcome::Handoff, [](const Booted& b) { EXPECT_EQ(b.hobs("CPU:"), 1u); }},
    {"low-battery-charging", sim::Outcome::Handoff,
     [](const Booted& b) {
       // The boot waited in EarlyPlatformInit until the battery reached 3300 mV.
       EXPECT_GE(b.machine->pmic().batteryMillivolts(), 3300u);
       EXPECT_GT(b.step("EarlyPlatformInit")->endNs - b.step("EarlyPlatformInit")->startNs, 250'000'000u);
     }},
    {"low-battery-no-charger", sim::Outcome::PowerOff,
     [](const Booted& b) { EXPECT_EQ(b.lastStep(), "EarlyPlatformInit"); }},
    {"pmic-power-event", sim::Outcome::PowerOff,
     [](const Booted& b) {
       EXPECT_EQ(b.lastStep(), "EarlyPlatformInit");
       // The power events were cleared, and the clear reached the PMIC before the
       // power went: the next boot does not find them again.
       EXPECT_EQ(b.machine->pmic().registerValue(4, 0x34, 0x02), 0);
       EXPECT_EQ(b.machine->i2c().bus(4).transmitLevel(), 0u);
     }},
    {"pmic-other-driver", sim::Outcome::PowerOff,
     [](const Booted& b) {
       EXPECT_EQ(b.lastStep(), "EarlyPlatformInit");
       // The other module's clear returned with its bytes still queued; the module
       // waited for them to leave before the power went.
       EXPECT_EQ(b.machine->pmic().registerValue(4, 0x34, 0x02), 0);
       EXPECT_EQ(b.machine->i2c().bus(4).transmitLevel(), 0u);
     }},
    {"power-button", sim::Outcome::PowerOff, [](const Booted& b) { EXPECT_EQ(b.lastStep(), "BuildPlatformHobs"); }},
    {"corrupted-image", sim::Outcome::Reset,
     [](const Booted& b) {
       EXPECT_EQ(b.lastStep(), "PostMemoryInit");
       EXPECT_EQ(b.extendedCmos(0x17), 0);
       // The indicator shows the failure pattern before the reset.
       sim::I2cRegisterDevice& indicator = b.machine->i2c().registerDevice(1, 0x38);
       EXPECT_EQ(indicator.registers().get(0x20), 0x09u);
       EXPECT_EQ(indicator.registers().get(0x22), 0x0Fu);
       EXPECT_EQ(b.machine->i2c().bus(1).transmitLevel(), 0u);
     }},
    {"engine-absent", sim::Outcome::Handoff,
     [](const Booted& b) {
       EXPECT_EQ(b.step("GetUmaSize")->note, "0 MiB");
       EXPECT_EQ(b.machine->chipset().pmc().get(sim::kFunctionDisable) & (1u << 19), 0u);
     }},
    {"engine-reset", sim::Outcome::Reset,
     [](const Booted& b) {
       EXPECT_EQ(b.lastStep(), "SendUmaInitDone");
       EXPECT_TRUE(b.machine->engine().message());
     }},
    {"handoff-ppi", sim::Outcome::Handoff,
     [](const Booted& b) {
       // Cache-as-RAM stays; the volumes are announced displaced.
       EXPECT_EQ(b.machine->cpu().msrs.at(0x2E0), 0x3u);
       EXPECT_EQ(b.hobs("firmware volume: 0xffec0000"), 1u);
     }},
    {"memory-6gib", sim::Outcome::Handoff,
     [](const Booted& b) {
       // The memory above 4 GiB is cached write-back.
       bool found = false;
       for (const sim::MemoryTypeRange& range : sim::effectiveMemoryMap(b.machine->cpu())) {
         found |= range.start == 0x100000000ull && range.end == 0x200000000ull && range.type == "WB";
       }
       EXPECT_TRUE(found);
     }},
    {"memory-ceiling", sim::Outcome::Handoff,
     [](const Booted& b) {
       std::vector<uint8_t> record = b.guidHobData(published::kPlatformInfoHob);
       ASSERT_GE(record.size(), 0xF1u);
       uint32_t ceiling;
       std::memcpy(&ceiling, record.data() + 0x44, 4);
       EXPECT_EQ(ceiling, 0x80000000u);
     }},
    {"memory-type-information", sim::Outcome::Handoff,
     [](const Booted& b) {
       std::vector<uint8_t> info = b.guidHobData(published::kMemoryTypeInformation);
       ASSERT_GE(info.size(), 72u);
       // The variable's content, not a default table (reserved pages 0x3000).
       uint32_t reservedPages;
       std::memcpy(&reservedPages, info.data() + 20, 4);
       EXPECT_EQ(reservedPages, 0x3000u);
     }},
    {"engine-global-reset", sim::Outcome::Reset,
     [](const Booted& b) {
       EXPECT_EQ(b.lastStep(), "SendUmaInitDone");
       EXPECT_EQ(b.result.detail, "full reset through port 0xCF9");
       // The global-reset bit (30) of the reset control at offset 0x60 of the 0x500
       // block goes on before the full reset.
       std::vector<uint64_t> writes;
       for (const sim::TraceEntry& e : b.machine->trace().expand()) {
         if (e.space == sim::Space::Io && e.write && e.address == 0x560) {
           writes.push_back(e.value);
         }
       }
       EXPECT_EQ(writes, std::vector<uint64_t>{0x40000000});
     }},
    {"rtc-power-lost", sim::Outcome::Handoff,
     [](const Booted& b) {
       // The power-loss bit is cleared, the date invalidated, the divider running.
       EXPECT_EQ(b.machine->chipset().pmc().get(sim::kPmConfiguration) & 0x4u, 0u);
       for (uint32_t reg : {0x06, 0x07, 0x08, 0x09}) {
         EXPECT_EQ(b.machine->rtc().registers().get(reg), 0xFFu) << reg;
       }
       EXPECT_EQ(b.machine->rtc().registers().get(0x0A), 0x26u);
     }},
    {"feature-flag", sim::Outcome::Handoff,
     [](const Booted& b) {
       bool featureFlag = false;
       for (const auto& ppi : b.machine->pei().ppis()) {
         featureFlag |= std::memcmp(&ppi.guid, &published::kFeatureFlagPpi, sizeof(EFI_GUID)) == 0;
       }
       EXPECT_TRUE(featureFlag);
       // The instance-GUID notification stored {151D3671-BDEE-4821-B0B0-93D437C37C89}
       // in PCD token 5.
       const std::vector<uint8_t> guid = {0x71, 0x36, 0x1D, 0x15, 0xEE, 0xBD, 0x21, 0x48,
                                          0xB0, 0xB0, 0x93, 0xD4, 0x37, 0xC3, 0x7C, 0x89};
       ASSERT_EQ(b.machine->pei().others().pcd().count(5), 1u);
       EXPECT_EQ(b.machine->pei().others().pcd().at(5).bytes, guid);
     }},
    {"interrupts-enabled", sim::Outcome::Handoff,
     [](const Booted& b) {
       // Every extended CMOS write disabled interrupts around its index and data and
       // enabled them again.
       EXPECT_NE(b.machine->cpu().eflags & 0x200u, 0u);
       size_t disabled = 0;
       size_t enabled = 0;
       for (const sim::TraceEntry& e : b.machine->trace().expand()) {
         if (e.space == sim::Space::Instruction && e.name != nullptr) {
           disabled += std::string_view(e.name) == "CLI";
           enabled += std::string_view(e.name) == "STI";
         }
       }
       EXPECT_GT(enabled, 0u);
       EXPECT_EQ(enabled, disabled);
     }},
    {"pmic-ops-hob", sim::Outcome::Handoff,
     [](const Booted& b) {
       // The published table is used: no probe of the type-6 address.
       EXPECT_EQ(b.transfers(4, 0x5E), 0u);
     }},
};

// What a boot left besides its trace: how it ended and when, each step with its status
// and times, and every HOB of the list byte by byte.
std::vector<std::string> ending(const Booted& booted) {
  sim::Machine& machine = *booted.machine;
  std::vector<std::string> lines{std::string(sim::outcomeName(booted.result.outcome)) + " at " +
                                 std::to_string(machine.clock().now()) + " ns: " + booted.result.detail};
  for (const sim::StepRecord& step : booted.result.steps) {
    lines.push_back(step.name + ": " + (step.status ? sim::hex(*step.status) : "no status") + ", " +
                    std::to_string(step.startNs) + " to " + std::to_string(step.endNs) + " ns " + step.note);
  }
  for (const sim::DecodedHob& hob : sim::decodeHobList(machine)) {
    auto* bytes = static_cast<const uint8_t*>(machine.memory().translate(hob.address));
    std::string line = hob.summary + ":";
    for (uint16_t i = 0; i < hob.length; i++) {
      line += " " + sim::hex(bytes[i], 2);
    }
    lines.push_back(line);
  }
  return lines;
}

class Scenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(Scenarios, BootToTheirOutcome) {
  const Scenario& scenario = GetParam();
  sim::Board board = bench_test::libraryBoard(scenario.board);
  std::vector<std::string> traced;
  {
    Booted booted = bench_test::bootOf(board);
    ASSERT_EQ(booted.result.outcome, scenario.outcome)
        << sim::outcomeName(booted.result.outcome) << ": " << booted.result.detail;
    scenario.facts(booted);
    traced = ending(booted);
  }
  // Read back access by access, the folded trace is the trace of the same boot that
  // folds no runs: every field, each access at its own time and each spin with the TSC
  // of its own last read. (Names belong to the machine's registers: the unfolded boot's
  // lines are made while it runs.)
  auto accessLines = [](const sim::Trace& trace) {
    std::vector<std::string> lines;
    sim::Trace::Reader reader(trace.entries());
    while (const sim::TraceEntry* e = reader.next()) {
      lines.push_back(sim::formatEntry(*e) + " last read +" + std::to_string(e->lastReadAfterNs) + " ns at " +
                      std::to_string(e->tscHz) + " Hz");
    }
    return lines;
  };
  std::vector<std::string> unfolded;
  size_t unfoldedSize = 0;
  {
    Booted booted = bench_test::bootOf(board, [](sim::Machine& m) { m.trace().stopFoldingRuns(); });
    unfolded = accessLines(booted.machine->trace());
    unfoldedSize = booted.machine->trace().size();
  }
  {
    Booted folded = bench_test::bootOf(board);
    std::vector<std::string> read = accessLines(folded.machine->trace());
    ASSERT_EQ(read.size(), unfolded.size());
    for (size_t at = 0; at < read.size(); at++) {
      ASSERT_EQ(read[at], unfolded[at]) << "access " << at;
    }
    EXPECT_LT(folded.machine->trace().size(), unfoldedSize);
  }
  // A boot whose trace keeps only the entries still open, as the boot fuzzer's does, ends
  // as the traced one did and keeps no entry.
  Booted untraced = bench_test::bootOf(board, [](sim::Machine& m) { m.trace().keepOnlyOpenEntries(); });
  EXPECT_EQ(ending(untraced), traced);
  EXPECT_EQ(untraced.machine->trace().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Library, Scenarios, ::testing::ValuesIn(kScenarios), [](const auto& info) {
  std::string name = info.param.board;
  std::erase(name, '-');
  return name;
});

// Every file of the library has a scenario above.
TEST(ScenarioLibrary, EveryBoardFileIsCovered) {
  for (const auto& entry : std::filesystem::directory_iterator(PEIBOARD_BOARDS_DIR)) {
    std::string stem = entry.path().stem().string();
    bool covered =
        std::any_of(std::begin(kScenarios), std::end(kScenarios), [&](const Scenario& s) { return stem == s.board; });
    EXPECT_TRUE(covered) << entry.path();
  }
}

}  // namespace
