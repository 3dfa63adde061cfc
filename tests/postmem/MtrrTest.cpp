#include <functional>
#include <string>
#include <vector>

#include "pi/PublishedValues.h"
#include "postmem/Mtrr.h"
#include "postmem/PostMemoryFixture.h"
#include "support/AccessSequence.h"

namespace {

using namespace postmem_test;
using bench_test::sameAccesses;

constexpr uint32_t kInterruptFlag = 1u << 9;
constexpr uint32_t kCr3 = 0x00ABC000;

class Mtrr : public PostMemoryTest {};

// A plan whose first Count variable entries are distinct and valid, the rest zero.
MTRR_CONFIG planWithEntries(uint32_t count) {
  MTRR_CONFIG plan{};
  for (uint32_t n = 0; n < count; n++) {
    plan.Variables[n] = {(uint64_t{n + 1} << 24) | 6, 0xFFF000800ull};
  }
  return plan;
}

struct UpdateCase {
  const char* name;
  bool interruptsEnabled;
  uint32_t otherFlags;  // further EFLAGS bits, which say nothing of the interrupts
  uint32_t cr4;         // global pages on; the update must clear that bit only
};

TEST_F(Mtrr, AnUpdateStopsTheCachesAndRestartsThemAsTheyWere) {
  constexpr uint32_t kDirectionFlag = 1u << 10;
  constexpr uint32_t kPerformanceCounters = 1u << 8;  // CR4.PCE, beside PGE
  const UpdateCase kCases[] = {
      {"interrupts on", true, 0, 0x00000680},
      {"interrupts off", false, 0, 0x00000680},
      {"interrupts off, direction flag and counters on", false, kDirectionFlag, 0x00000680 | kPerformanceCounters},
  };
  for (const UpdateCase& c : kCases) {
    boot([&](sim::Board& b) {
      b.interruptsEnabled = c.interruptsEnabled;
      b.cr0 = 0x60000033;  // caches off and not written through: both bits must change
      b.cr4 = c.cr4;
    });
    machine().cpu().cr3 = kCr3;
    machine().cpu().eflags |= c.otherFlags;
    MTRR_UPDATE_CONTEXT context{};
    run([&] { BeginMtrrUpdate(&context); });

    // Interrupts masked, CD set and NW clear, global pages off, the MTRRs disabled.
    EXPECT_EQ(machine().cpu().eflags & kInterruptFlag, 0u) << c.name;
    EXPECT_EQ(machine().cpu().cr0, 0x40000033u) << c.name;
    EXPECT_EQ(machine().cpu().cr4, c.cr4 & ~0x80u) << c.name;
    EXPECT_EQ(machine().cpu().msrs.at(IA32_MTRR_DEF_TYPE), 0x006u) << c.name;
    EXPECT_EQ(context.Cr4, c.cr4) << c.name;
    EXPECT_EQ(context.InterruptsEnabled, c.interruptsEnabled ? 1 : 0) << c.name;

    run([&] { EndMtrrUpdate(&context); });
    // The flush and reload steps in their order; STI only when interrupts were on.
    std::vector<std::string> expected = {"CLI",
                                         "CR0 := 0x40000033",
                                         "WBINVD",
                                         "CR4 := " + hex(c.cr4 & ~0x80u),
                                         "CR3 := 0xabc000",
                                         "MSR 0x2ff IA32_MTRR_DEF_TYPE := 0x6",
                                         "CR3 := 0xabc000",
                                         "WBINVD",
                                         "CR0 := 0x33",
                                         "CR4 := " + hex(c.cr4)};
    if (c.interruptsEnabled) {
      expected.push_back("STI");
    }
    EXPECT_EQ(cpuEvents(), expected) << c.name;
    // The interrupt flag is as it was on entry; the update does not enable the MTRRs itself.
    EXPECT_EQ((machine().cpu().eflags & kInterruptFlag) != 0, c.interruptsEnabled) << c.name;
    EXPECT_EQ(machine().cpu().msrs.at(IA32_MTRR_DEF_TYPE), 0x006u) << c.name;
  }
}

TEST_F(Mtrr, FixedRangesAreWrittenInTableOrder) {
  boot();
  uint64_t fixed[kFixedMtrrCount];
  for (uint32_t row = 0; row < kFixedMtrrCount; row++) {
    fixed[row] = 0x0101010101010100ull + row;
  }
  run([&] { WriteFixedMtrrs(fixed); });
  // One write per row, the architectural MSR of each range in ascending address order.
  const char* const kMsrs[kFixedMtrrCount] = {
      "0x250 IA32_MTRR_FIX64K_00000", "0x258 IA32_MTRR_FIX16K_80000", "0x259 IA32_MTRR_FIX16K_A0000",
      "0x268 IA32_MTRR_FIX4K_C0000",  "0x269 IA32_MTRR_FIX4K_C8000",  "0x26a IA32_MTRR_FIX4K_D0000",
      "0x26b IA32_MTRR_FIX4K_D8000",  "0x26c IA32_MTRR_FIX4K_E0000",  "0x26d IA32_MTRR_FIX4K_E8000",
      "0x26e IA32_MTRR_FIX4K_F0000",  "0x26f IA32_MTRR_FIX4K_F8000"};
  std::vector<std::string> expected;
  for (uint32_t row = 0; row < kFixedMtrrCount; row++) {
    expected.push_back(std::string("MSR ") + kMsrs[row] + " := " + hex(fixed[row]));
  }
  EXPECT_EQ(cpuEvents(), expected);
}

TEST_F(Mtrr, TheFixedTableCoversTheFirstMegabyteInEightSubRangesPerRow) {
  // Each row starts where the one before ends; the last ends at 1 MiB.
  uint32_t next = 0;
  for (const FIXED_MTRR& row : FIXED_MTRR_TABLE) {
    EXPECT_EQ(row.Base, next) << hex(row.Msr);
    next = row.Base + 8 * row.SubRangeSize;
  }
  EXPECT_EQ(next, 0x100000u);
}

struct VariableCase {
  const char* name;
  uint8_t processorPairs;
  uint32_t plannedEntries;
};

TEST_F(Mtrr, EveryPairTheProcessorHasIsWrittenAndNoOther) {
  const VariableCase kCases[] = {
      {"fewer pairs than planned entries", 8, 10},     // entries 8 and 9 are lost
      {"more pairs than planned entries", 10, 7},      // pairs 7..9 are disabled
      {"one pair fewer than the plan holds", 31, 32},  // entry 31 is lost
      {"as many pairs as the plan holds", 32, 32},
      {"one pair more than the plan holds", 33, 32},  // pair 32 is disabled
      {"more pairs than the plan holds", 40, 32},     // pairs 32..39 are disabled
  };
  for (const VariableCase& c : kCases) {
    boot([&](sim::Board& b) {
      sim::addMtrrs(b, c.processorPairs, true);
      // What an earlier stage may have left in every pair.
      for (uint32_t msr = 0x200; msr < 0x200u + 2 * c.processorPairs; msr++) {
        b.msrs[msr] = 0xDEAD000806ull;
      }
    });
    MTRR_CONFIG plan = planWithEntries(c.plannedEntries);
    run([&] { WriteVariableMtrrs(plan.Variables); });

    // Base then mask for each pair in turn; beyond the planned entries, zeros.
    std::vector<std::string> expected;
    for (uint32_t n = 0; n < c.processorPairs; n++) {
      MTRR_VARIABLE_SETTING want = n < c.plannedEntries ? plan.Variables[n] : MTRR_VARIABLE_SETTING{0, 0};
      std::string pair = std::to_string(n);
      expected.push_back("MSR " + hex(0x200 + 2 * n) + " IA32_MTRR_PHYSBASE" + pair + " := " + hex(want.Base));
      expected.push_back("MSR " + hex(0x201 + 2 * n) + " IA32_MTRR_PHYSMASK" + pair + " := " + hex(want.Mask));
      EXPECT_EQ(machine().cpu().msrs.at(0x200 + 2 * n), want.Base) << c.name << " pair " << n;
      EXPECT_EQ(machine().cpu().msrs.at(0x201 + 2 * n), want.Mask) << c.name << " pair " << n;
    }
    EXPECT_EQ(cpuEvents(), expected) << c.name;
  }
}

struct AvailabilityCase {
  const char* name;
  std::function<void(sim::Board&)> describe;
  bool available;
  uint32_t count;
  std::vector<std::string> probe;  // what MtrrsAvailable reads
};

TEST_F(Mtrr, MtrrsAreUsedOnlyWithTheFeatureVariableRangesAndFixedRanges) {
  // The feature bit, then the capabilities where the processor reports MTRRs.
  const std::vector<std::string> kProbe = {"cpu CPUID 1", "msr R FE/8  IA32_MTRRCAP"};
  const AvailabilityCase kCases[] = {
      {"default processor", [](sim::Board&) {}, true, 8, kProbe},
      {"seven variable ranges", [](sim::Board& b) { sim::addMtrrs(b, 7, true); }, true, 7, kProbe},
      {"one variable range", [](sim::Board& b) { sim::addMtrrs(b, 1, true); }, true, 1, kProbe},
      {"no MTRR feature and no MTRR MSRs",
       [](sim::Board& b) {
         b.cpuid[1].edx &= ~(1u << 12);
         std::erase_if(b.msrs, [](const auto& msr) { return msr.first != 0x2E0; });
       },
       false,
       0,
       {"cpu CPUID 1"}},
      {"no MTRR feature but the next feature bit",
       [](sim::Board& b) { b.cpuid[1].edx = (b.cpuid[1].edx & ~(1u << 12)) | (1u << 13); },
       false,
       0,
       {"cpu CPUID 1"}},
      {"no variable ranges", [](sim::Board& b) { sim::addMtrrs(b, 0, true); }, false, 0, kProbe},
      {"no fixed ranges",
       [](sim::Board& b) {
         std::erase_if(b.msrs, [](const auto& msr) { return msr.first >= 0x250 && msr.first <= 0x26F; });
         sim::addMtrrs(b, 8, false);
       },
       false, 0, kProbe},
      {"no fixed ranges but the next capability bit",
       [](sim::Board& b) {
         std::erase_if(b.msrs, [](const auto& msr) { return msr.first >= 0x250 && msr.first <= 0x26F; });
         sim::addMtrrs(b, 8, false);
         b.msrs[0xFE] |= 1u << 9;
       },
       false, 0, kProbe},
  };
  for (const AvailabilityCase& c : kCases) {
    boot(c.describe);
    // Availability needs all three; the count follows it.
    mark();
    EXPECT_EQ(run([] { return MtrrsAvailable(); }), c.available) << c.name;
    EXPECT_TRUE(sameAccesses(accessesSinceMark(), c.probe)) << c.name;
    EXPECT_EQ(run([] { return VariableMtrrCount(); }), c.count) << c.name;
    if (c.available) {
      continue;
    }
    // Without MTRRs nothing is programmed: no variable pair, and a whole post-memory
    // hook writes no MTRR and never stops the caches; only cache-as-RAM ends.
    mark();
    MTRR_CONFIG plan = planWithEntries(8);
    run([&] { WriteVariableMtrrs(plan.Variables); });
    EXPECT_TRUE(cpuEvents().empty()) << c.name;
    ASSERT_EQ(postMemoryInit(0), published::EFI_SUCCESS) << c.name;
    std::vector<std::string> events = cpuEvents();
    std::erase_if(events, [](const std::string& e) { return e == "CLI" || e == "STI"; });
    EXPECT_EQ(events, (std::vector<std::string>{"MSR 0x2e0 CACHE_AS_RAM_CONTROL := 0x1",
                                                "MSR 0x2e0 CACHE_AS_RAM_CONTROL := 0x0", "INVD"}))
        << c.name;
  }
}

}  // namespace
