// The record of a finished boot as the differential keeps it: the time between
// accesses compared, and pointers into the module compared as the symbols they name.

#include <gtest/gtest.h>

#include <algorithm>

#include "PeiSupport.h"
#include "comparison/BootRecord.h"
#include "comparison/Diff.h"
#include "hw/Primitives.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

class BootRecord : public BenchTest {
 protected:
  // The body on a fresh machine, recorded both ways: as `peiboard diff` and as the
  // differential with these module symbols.
  std::pair<sim::BootRecord, sim::BootRecord> record(const sim::SymbolTable& symbols,
                                                     const std::function<void()>& body) {
    boot();
    machine().trace().clear();
    run(body);
    sim::BootResult result{sim::Outcome::Handoff, {}, {}};
    return {sim::recordBoot("diff", machine(), result), sim::recordModuleBoot("module", machine(), result, symbols)};
  }
};

void writeCmos(uint8_t index, uint8_t value) {
  IoWrite8(0x70, index);
  IoWrite8(0x71, value);
}

size_t changedLines(const sim::BootDiff& diff) {
  size_t changed = 0;
  for (const sim::DiffHunk& hunk : diff.hunks) {
    changed += static_cast<size_t>(std::count_if(hunk.lines.begin(), hunk.lines.end(),
                                                 [](const sim::DiffLine& line) { return line.kind != ' '; }));
  }
  return changed;
}

// One access later than in the other boot: the differential finds it there, and only
// there (the accesses after it keep their distance); `peiboard diff` aligns accesses,
// not times, and finds none.
TEST_F(BootRecord, TheDifferentialComparesTheTimeSinceTheAccessBefore) {
  auto [diffA, moduleA] = record({}, [] {
    writeCmos(0x40, 1);
    writeCmos(0x41, 2);
  });
  auto [diffB, moduleB] = record({}, [this] {
    writeCmos(0x40, 1);
    machine().clock().advance(1000);
    writeCmos(0x41, 2);
  });
  sim::BootDiff module = sim::diffBoots(moduleA, moduleB);
  ASSERT_TRUE(module.parting);
  EXPECT_EQ(module.parting->aAccess, 3u);
  EXPECT_EQ(*module.parting->bTimeNs - *module.parting->aTimeNs, 1000u);
  EXPECT_EQ(changedLines(module), 2u) << "one line out, one in";
  EXPECT_FALSE(sim::diffBoots(diffA, diffB).parting);
}

// A value that points into the module reads as the symbol it points into, so two
// builds that place the module apart compare equal where they name the same object,
// and differ where they do not.
TEST_F(BootRecord, PointersIntoTheModuleCompareAsTheirSymbols) {
  sim::SymbolTable here({{0x10, 4, "gThing"}});
  sim::SymbolTable there({{0x20, 4, "gThing"}});
  sim::SymbolTable elsewhere({{0x20, 4, "gOther"}});
  auto [diffA, moduleA] = record(here, [] { writeCmos(0x40, 0x11); });
  auto [diffB, moduleB] = record(there, [] { writeCmos(0x40, 0x21); });
  auto [diffC, moduleC] = record(elsewhere, [] { writeCmos(0x40, 0x21); });
  EXPECT_FALSE(sim::diffBoots(moduleA, moduleB).parting);
  EXPECT_NE(moduleA.texts[moduleA.lines[1]].find("= &gThing+0x1 "), std::string::npos)
      << moduleA.texts[moduleA.lines[1]];
  EXPECT_TRUE(sim::diffBoots(moduleA, moduleC).parting);
  // The raw values differ.
  EXPECT_TRUE(sim::diffBoots(diffA, diffB).parting);
}

}  // namespace
