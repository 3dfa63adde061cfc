// Whole boots of the default board with one piece of outside data corrupted: a HOB
// list, a table another module publishes, a variable, a descriptor table, a memory
// map, an SMBus answer, the flash. Each ends in a defined outcome, with the sound
// behaviour the facts show.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "context/Context.h"
#include "devices/Pmic.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "report/MtrrMap.h"
#include "support/Booted.h"

namespace {

using bench_test::Booted;
using bench_test::bootWith;

std::string hexZeros(size_t bytes) { return std::string(2 * bytes, '0'); }

const sim::StepRecord& step(const Booted& b, const std::string& name) {
  const sim::StepRecord* found = b.step(name);
  if (found == nullptr) {
    throw std::runtime_error("no step " + name);
  }
  return *found;
}

// A broken HOB stops every walk of the list: the module's own record, created after
// it, cannot be found, so the hooks that need it report so and change nothing, and
// nothing reads past the broken header.
void brokenListFacts(const Booted& b) {
  EXPECT_EQ(step(b, "EarlyPlatformInit").status, published::EFI_NOT_FOUND);
  EXPECT_EQ(step(b, "BuildPlatformHobs").status, published::EFI_UNSUPPORTED);
  std::vector<sim::DecodedHob> hobs = sim::decodeHobList(*b.machine);
  ASSERT_FALSE(hobs.empty());
  EXPECT_NE(hobs.back().summary.find("corrupt list"), std::string::npos) << hobs.back().summary;
}

// Bits 1..0 of byte 4 of the SMBus device's block follow "Setup" byte 0x167 when
// the variable can be read, and are cleared otherwise.
// What the default board without a corruption leaves, booted before the case.
struct Plain {
  std::vector<uint8_t> record;
  std::vector<uint8_t> memoryTypes;
};

const Plain& plain() {
  static const Plain reference = [] {
    Booted booted = bootWith({});
    return Plain{booted.guidHobData(published::kPlatformInfoHob),
                 booted.guidHobData(published::kMemoryTypeInformation)};
  }();
  return reference;
}

uint8_t smbusDeviceBits(const Booted& b) { return b.machine->pei().others().smbusBlock().at(4) & 0x3; }

struct Corruption {
  const char* name;
  std::vector<std::string> settings;
  sim::Outcome outcome;
  std::function<void(const Booted&)> facts;
};

const Corruption kCorruptions[] = {
    {"ZeroLengthHob", {"hobs.corrupt=zero-length"}, sim::Outcome::Handoff, brokenListFacts},
    {"HobRunningPastTheEnd", {"hobs.corrupt=past-end"}, sim::Outcome::Handoff, brokenListFacts},
    {"PmicOpsHobTooShort",
     {"pmic.ops_hob=6", "pmic.ops_hob_truncated=true"},
     sim::Outcome::Handoff,
     [](const Booted& b) {
       // The short table is not taken: the PMIC is found by probing, and it is the
       // type-5 PMIC at 0x34 that gets the settings, not a type 6 at 0x5E.
       EXPECT_GT(b.transfers(4, 0x34), 20u);
       EXPECT_LT(b.transfers(4, 0x5E), 10u);
     }},
    {"SetupOfZeroBytes",
     {"variables.setup_size=0"},
     sim::Outcome::Handoff,
     [](const Booted& b) { EXPECT_EQ(smbusDeviceBits(b), 0); }},
    {"SetupOf700BytesIsRead",
     {"setup.0x167=1"},
     sim::Outcome::Handoff,
     [](const Booted& b) { EXPECT_EQ(smbusDeviceBits(b), 3); }},
    {"SetupOf701BytesIsNotRead",
     {"setup.0x167=1", "variables.setup_size=701"},
     sim::Outcome::Handoff,
     [](const Booted& b) { EXPECT_EQ(smbusDeviceBits(b), 0); }},
    {"MemCeilOfTwoBytes",
     {"variables.memceil=\"0080\""},
     sim::Outcome::Handoff,
     [](const Booted& b) {
       // Not applied: the record keeps the ceiling of a board without the variable.
       std::vector<uint8_t> record = b.guidHobData(published::kPlatformInfoHob);
       ASSERT_GE(record.size(), 0x48u);
       EXPECT_EQ(std::vector<uint8_t>(record.begin() + 0x44, record.begin() + 0x48),
                 std::vector<uint8_t>(plain().record.begin() + 0x44, plain().record.begin() + 0x48));
     }},
    {"MemoryTypeInformationOf121Bytes",
     {"variables.memory_type_information=\"" + hexZeros(121) + "\""},
     sim::Outcome::Handoff,
     [](const Booted& b) {
       // Too large for the 120-byte buffer: the default table goes into the HOB.
       std::vector<uint8_t> info = b.guidHobData(published::kMemoryTypeInformation);
       EXPECT_FALSE(info.empty());
       EXPECT_EQ(info, plain().memoryTypes);
     }},
    {"GdtLimitAbove63",
     {"gdt.limit=0x47"},
     sim::Outcome::Handoff,
     [](const Booted& b) {
       // A GDT of 72 bytes does not fit the 64-byte copy: it stays where it is.
       EXPECT_EQ(b.machine->cpu().gdtLoads, 0u);
       EXPECT_EQ(b.machine->cpu().gdtr.Base, 0xFFFFFF80u);
     }},
    {"MemoryMapNeedingMoreThan32Mtrrs",
     // 35 ranges: the flash, 4 WB blocks and 8 UC blocks below 4 GiB, 22 above.
     {"mtrr.variable_count=32", "memory.tolm=0xE0100000", "memory.above_4g=0x3FFFFF000"},
     sim::Outcome::Handoff,
     [](const Booted& b) {
       // The plan stops at 32 pairs, all valid; low memory and the flash keep their
       // types.
       const auto& msrs = b.machine->cpu().msrs;
       for (uint32_t pair = 0; pair < 32; pair++) {
         EXPECT_NE(msrs.at(0x201 + 2 * pair) & 0x800, 0u) << "pair " << pair;
       }
       std::string lowMemory;
       std::string flash;
       for (const sim::MemoryTypeRange& range : sim::effectiveMemoryMap(b.machine->cpu())) {
         if (range.start <= 0x100000 && 0x100000 < range.end) {
           lowMemory = range.type;
         }
         if (range.start <= 0xFFD91000ull && 0xFFD91000ull < range.end) {
           flash = range.type;
         }
       }
       EXPECT_EQ(lowMemory, "WB");
       EXPECT_EQ(flash, "WP");
     }},
    {"SmbusBlockOf255Bytes",
     {"smbus.block_bytes=255"},
     sim::Outcome::Handoff,
     [](const Booted& b) {
       // The device reports 255 bytes; the module writes back no more than its 32.
       EXPECT_EQ(b.machine->pei().others().smbusBlock().size(), 32u);
     }},
    {"DigestMarkerAtTheLastPosition",
     {"flash.marker_offset=0x3FF"},
     sim::Outcome::Handoff,
     [](const Booted& b) {
       // Found although its last three bytes lie past the search area: no failure
       // signal on the indicator.
       EXPECT_EQ(b.transfers(1, 0x38), 0u);
     }},
};

class CorruptedInputs : public ::testing::TestWithParam<Corruption> {};

TEST_P(CorruptedInputs, EndInADefinedOutcome) {
  plain();
  Booted booted = bootWith(GetParam().settings);
  ASSERT_EQ(booted.result.outcome, GetParam().outcome)
      << sim::outcomeName(booted.result.outcome) << ": " << booted.result.detail;
  EXPECT_EQ(booted.machine->context().undecodedAccesses(), 0u);
  GetParam().facts(booted);
}

INSTANTIATE_TEST_SUITE_P(Cases, CorruptedInputs, ::testing::ValuesIn(kCorruptions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
