// Every board of the scenario library boots to its outcome, with the facts that make
// it that situation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Text.h"
#include "board/BoardFile.h"
#include "devices/Chipset.h"
#include "devices/Engine.h"
#include "devices/I2c.h"
#include "devices/MessageBus.h"
#include "devices/Pmic.h"
#include "devices/Rtc.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedGuids.h"
#include "report/MtrrMap.h"
#include "report/Report.h"
#include "support/AccessSequence.h"
#include "support/Booted.h"
#include "support/SidebandSequences.h"
#include "trace/TracePrinting.h"

namespace {

using bench_test::Booted;

struct Scenario {
  const char* board;
  sim::Outcome outcome;
  std::function<void(const Booted&)> facts;
};

using bench_test::accessLine;
using bench_test::ioRead;
using bench_test::ioWrite;
using bench_test::mmioRead;
using bench_test::mmioWrite;
using bench_test::SidebandWrite;

// The accesses of one step of the boot in the given spaces, in order.
std::vector<sim::TraceEntry> accessesOfStep(const Booted& b, std::string_view step,
                                            std::initializer_list<sim::Space> spaces) {
  return bench_test::inSpaces(bench_test::stepAccesses(b.machine->trace().expand(), step), spaces);
}

// The lines of the parts of a sequence, one part after the other.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> lines;
  for (const std::vector<std::string>& part : parts) {
    lines.insert(lines.end(), part.begin(), part.end());
  }
  return lines;
}

// The message-bus window of PCI 0:0.0.
constexpr uint32_t kWindowControl = 0xE00000D0;
constexpr uint32_t kWindowData = 0xE00000D4;
constexpr uint32_t kWindowExtendedAddress = 0xE00000D8;
// The Revision ID of PCI 0:31.0, which the SoC stepping is read from.
constexpr uint32_t kChipsetRevisionId = 0xE00F8008;

// The accesses of one write transaction: to port 0x17 through the memory-mapped window
// (extended address, data, control), to port 0x18 through ports 0xCF8/0xCFC (each window
// register selected at 0xCF8, then written at 0xCFC). Opcode 0x01, all four bytes.
std::vector<std::string> windowWrite(const SidebandWrite& w) {
  uint32_t control = 0x01000000 | (uint32_t{w.port} << 16) | ((w.reg & 0xFF) << 8) | 0xF0;
  if (w.port == 0x17) {
    return {accessLine(mmioWrite(kWindowExtendedAddress, w.reg & 0xFFFFFF00, 4)),
            accessLine(mmioWrite(kWindowData, w.value, 4)), accessLine(mmioWrite(kWindowControl, control, 4))};
  }
  return {accessLine(ioWrite(0xCF8, kWindowExtendedAddress, 4)),
          accessLine(ioWrite(0xCFC, w.reg & 0xFFFFFF00, 4)),
          accessLine(ioWrite(0xCF8, kWindowData, 4)),
          accessLine(ioWrite(0xCFC, w.value, 4)),
          accessLine(ioWrite(0xCF8, kWindowControl, 4)),
          accessLine(ioWrite(0xCFC, control, 4))};
}

// A port-0x18 pass (inside the port-0x17 sequence or on its own) reads the stepping
// once, just before its third setting: after the first `steppingAfter` writes.
std::vector<std::string> windowWrites(const std::vector<SidebandWrite>& writes, size_t steppingAfter) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < writes.size(); i++) {
    if (i == steppingAfter) {
      lines.push_back(accessLine(mmioRead(kChipsetRevisionId, 1)));
    }
    for (std::string& line : windowWrite(writes[i])) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// "Setup" mode 3 with a 64 KiB buffer and the sequences on: the first step of
// PostMemoryInit, window access by window access.
void programsTheSidebandUnits(const Booted& b) {
  // 16 pages live and 16 for the copy of a previous buffer (there is none), of runtime data.
  uint32_t base = b.machine->messageBus().get(0x17, 0x201C);
  EXPECT_EQ(b.hobs("memory allocation: " + sim::lowerHex(base) + ", 0x20000 bytes, type 6"), 1u);
  std::vector<std::string> expected = joined({
      // Port 0x17 register 0x201C, the buffer the unit held before: none.
      {accessLine(mmioWrite(kWindowExtendedAddress, 0x2000, 4)), accessLine(mmioWrite(kWindowControl, 0x00171CF0, 4)),
       accessLine(mmioRead(kWindowData, 4))},
      // The new buffer: its base, 0, N / 2.
      windowWrites(bench_test::bufferWrites(base, 8), std::string::npos),
      // Port 0x04 register 0x06, read with all bytes.
      {accessLine(mmioWrite(kWindowExtendedAddress, 0, 4)), accessLine(mmioWrite(kWindowControl, 0x060406F0, 4)),
       accessLine(mmioRead(kWindowData, 4))},
      // The port-0x17 sequence with the port-0x18 sequence inside, written directly, then
      // the port-0x18 sequence again as recorded entries 0 to 18. Stepping 5: the late values.
      windowWrites(bench_test::port17Sequence(bench_test::port18Sequence(false)), 2 + 2),
      windowWrites(bench_test::recordedPort18Sequence(0, false), 2 * 2),
      // The mode written data first, only byte 2 enabled: the register read 0, and
      // bits 17..16 become 11.
      {accessLine(mmioWrite(kWindowData, 0x00030000, 4)), accessLine(mmioWrite(kWindowExtendedAddress, 0, 4)),
       accessLine(mmioWrite(kWindowControl, 0x07040640, 4))},
  });
  std::vector<sim::TraceEntry> accesses = accessesOfStep(b, "PostMemoryInit", {sim::Space::Mmio, sim::Space::Io});
  EXPECT_TRUE(bench_test::sameAccesses(bench_test::upTo(accesses, expected.back()), expected));
  // The unit on port 0x18 decoded nineteen numbered entries, the closing one last.
  ASSERT_EQ(b.machine->messageBus().port18Records().size(), 19u);
  EXPECT_EQ(b.machine->messageBus().port18Records().back().reg, 0x0008u);
  EXPECT_EQ(b.machine->messageBus().port18Records().back().value, 0x00011200u);
}

// The RTC lost power: in PreMemoryInit, from the power-management word to the write
// that follows the RTC's reinitialisation.
void reinitialisesTheRtc(const Booted& b) {
  constexpr uint32_t kPmConfiguration = 0xFED03020;
  constexpr uint8_t kIndex = 0x74, kData = 0x75;
  auto write = [](uint8_t reg, uint8_t value) {
    return std::vector<std::string>{accessLine(ioWrite(kIndex, reg, 1)), accessLine(ioWrite(kData, value, 1))};
  };
  auto read = [](uint8_t reg) {
    return std::vector<std::string>{accessLine(ioWrite(kIndex, reg, 1)), accessLine(ioRead(kData, 1))};
  };
  std::vector<std::string> expected = joined({
      // The power-loss bit 2 is read; the RTC answers its first poll of register A.
      {accessLine(mmioRead(kPmConfiguration, 2))},
      read(0x0A),
      // The bit cleared, then year, month, day of month and day of week invalidated.
      {accessLine(mmioWrite(kPmConfiguration, 0x0000, 2))},
      write(0x09, 0xFF),
      write(0x08, 0xFF),
      write(0x07, 0xFF),
      write(0x06, 0xFF),
      // Divider in reset at 1024 Hz; register B with SET (bit 7), read back as 0.
      write(0x0A, 0x66),
      read(0x0B),
      write(0x0B, 0x80),
      // The divider running; SET cleared again.
      write(0x0A, 0x26),
      read(0x0B),
      write(0x0B, 0x00),
      // Then the PCI 0:2.0 control register, as on every boot.
      {accessLine(mmioWrite(0xE0010050, 0x00000210, 4))},
  });
  std::vector<sim::TraceEntry> accesses = accessesOfStep(b, "PreMemoryInit", {sim::Space::Mmio, sim::Space::Io});
  EXPECT_TRUE(bench_test::sameAccesses(bench_test::fromTo(accesses, expected.front(), expected.back()), expected));
  EXPECT_EQ(b.machine->rtc().registers().stored(0x0A), 0x26u);
  EXPECT_EQ(b.machine->rtc().registers().stored(0x09), 0xFFu);
}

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
    {"pmic-lost-while-charging", sim::Outcome::PowerOff,
     [](const Booted& b) {
       // The PMIC stopped answering during the charging wait: no type's probe finds
       // it, the table without a PMIC reads the battery as 0 mV, and the board powers
       // off at once, the charger still plugged and the battery still below 3300 mV.
       EXPECT_EQ(b.lastStep(), "EarlyPlatformInit");
       EXPECT_LT(b.machine->pmic().batteryMillivolts(), 3300u);
       EXPECT_LT(b.step("EarlyPlatformInit")->endNs - b.step("EarlyPlatformInit")->startNs, 250'000'000u);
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
    {"pmic-ops-hob", sim::Outcome::Handoff,
     [](const Booted& b) {
       // The published table is used: no probe of the type-6 address.
       EXPECT_EQ(b.transfers(4, 0x5E), 0u);
     }},
    {"sideband-sequences", sim::Outcome::Handoff, programsTheSidebandUnits},
    {"rtc-power-lost", sim::Outcome::Handoff, reinitialisesTheRtc},
    {"engine-global-reset", sim::Outcome::Reset,
     [](const Booted& b) {
       EXPECT_EQ(b.lastStep(), "SendUmaInitDone");
       EXPECT_EQ(b.result.detail, "global reset through port 0xCF9");
       // Action 6: the reset port read and its kind bits cleared; the base of the second
       // I/O block from PCI 0:31.0 register 0x48 (its two flag bits cleared), bit 30 set
       // at that base + 0x60, then the full reset (0x0E) written: the end of the boot.
       std::vector<sim::TraceEntry> accesses =
           accessesOfStep(b, "SendUmaInitDone", {sim::Space::Io, sim::Space::Instruction, sim::Space::Bench});
       std::vector<std::string> expected = {accessLine(ioRead(0xCF9, 1)),
                                            "cpu PUSHF",
                                            "cpu CLI",
                                            accessLine(ioRead(0xCF8, 4)),
                                            accessLine(ioWrite(0xCF8, 0x8000F848, 4)),
                                            accessLine(ioRead(0xCFC, 4)),
                                            accessLine(ioWrite(0xCF8, 0x00000000, 4)),
                                            accessLine(ioRead(0x560, 4)),
                                            accessLine(ioWrite(0x560, 0x40000000, 4)),
                                            accessLine(ioWrite(0xCF9, 0x0E, 1)),
                                            "bench reset global reset through port 0xCF9"};
       EXPECT_TRUE(bench_test::sameAccesses(
           {std::find_if(accesses.begin(), accesses.end(),
                         [](const sim::TraceEntry& e) { return e.space == sim::Space::Io && e.address == 0xCF9; }),
            accesses.end()},
           expected));
     }},
    {"feature-flag", sim::Outcome::Handoff,
     [](const Booted& b) {
       // FEATURE_FLAG_PPI {4FD1BA49-8F90-471A-A2C9-173C7A732FD0} holds 1.
       const EFI_GUID featureFlag = {0x4FD1BA49, 0x8F90, 0x471A, {0xA2, 0xC9, 0x17, 0x3C, 0x7A, 0x73, 0x2F, 0xD0}};
       const auto& ppis = b.machine->pei().ppis();
       auto installed = std::find_if(ppis.begin(), ppis.end(), [&](const sim::PeiFoundation::InstalledPpi& p) {
         return std::memcmp(&p.guid, &featureFlag, sizeof featureFlag) == 0;
       });
       ASSERT_NE(installed, ppis.end());
       EXPECT_EQ(installed->installer, "peiboard");
       EXPECT_EQ(installed->descriptor->Flags, 0x80000010u);
       EXPECT_EQ(*static_cast<const uint8_t*>(installed->descriptor->Ppi), 1);
       // When another module installs {7F4158D3-074D-456D-8CB2-01F9C8F79DAA}, the
       // callback stores the instance GUID in PCD token 5, and does nothing else.
       EXPECT_TRUE(bench_test::sameAccesses(
           accessesOfStep(b, "instance GUID PPI", {sim::Space::Mmio, sim::Space::Io, sim::Space::Service}),
           {"pei InstallPpi {7F4158D3-074D-456D-8CB2-01F9C8F79DAA}",
            "pei notify callback for {7F4158D3-074D-456D-8CB2-01F9C8F79DAA}", "pei LocatePpi PCD_PPI",
            "pei PcdSetPointer token 5, 16 bytes"}));
       // {151D3671-BDEE-4821-B0B0-93D437C37C89} laid out as an EFI_GUID.
       const std::vector<uint8_t> instanceGuid = {0x71, 0x36, 0x1D, 0x15, 0xEE, 0xBD, 0x21, 0x48,
                                                  0xB0, 0xB0, 0x93, 0xD4, 0x37, 0xC3, 0x7C, 0x89};
       ASSERT_EQ(b.machine->pei().others().pcd().count(5), 1u);
       EXPECT_EQ(b.machine->pei().others().pcd().at(5).bytes, instanceGuid);
     }},
    {"interrupts-enabled", sim::Outcome::Handoff,
     [](const Booted& b) {
       // Each masked update reads the flags, disables interrupts, and enables them again
       // after its accesses: the first, an extended CMOS write (index, then value).
       std::vector<sim::TraceEntry> accesses =
           accessesOfStep(b, "EarlyPlatformInit", {sim::Space::Io, sim::Space::Instruction});
       std::vector<std::string> cmos = {"cpu PUSHF", "cpu CLI", accessLine(ioWrite(0x72, 0x2E, 1)),
                                        accessLine(ioWrite(0x73, 0x00, 1)), "cpu STI"};
       EXPECT_TRUE(bench_test::sameAccesses(bench_test::fromTo(accesses, "cpu PUSHF", "cpu STI"), cmos));
       // Over the whole boot the interrupt flag changes only in such pairs, each
       // disable followed by its enable, and the boot ends with interrupts enabled.
       std::vector<std::string> flagChanges;
       for (const sim::TraceEntry& e : b.machine->trace().expand()) {
         if (e.space == sim::Space::Instruction && e.name != nullptr &&
             (std::string_view(e.name) == "CLI" || std::string_view(e.name) == "STI")) {
           flagChanges.push_back(e.name);
         }
       }
       ASSERT_FALSE(flagChanges.empty());
       for (size_t i = 0; i < flagChanges.size(); i++) {
         ASSERT_EQ(flagChanges[i], i % 2 == 0 ? "CLI" : "STI") << "change " << i;
       }
       EXPECT_EQ(flagChanges.size() % 2, 0u);
       EXPECT_NE(b.machine->cpu().eflags & 0x200, 0u);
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
