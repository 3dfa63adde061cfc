// The record of a finished boot as the differential keeps it: the time between
// accesses compared, and pointers into the module compared as the symbols they name.

#include <gtest/gtest.h>

#include <algorithm>

#include "PeiSupport.h"
#include "PlatformInfo.h"
#include "comparison/BootRecord.h"
#include "comparison/Diff.h"
#include "emu/Symbols.h"
#include "emu/Traps.h"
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

  // A body that leaves one entry in the trace: a busy-wait spin that read this TSC.
  std::function<void()> spinReading(uint32_t tsc) {
    return [this, tsc] { machine().trace().startSpin(machine().clock().now(), tsc, machine().cpu().tsc.hz()); };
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

// The two builds of the module each hold it at addresses of their own: the host build
// where the bench is linked, the image where it was loaded. Both boots are recorded with
// one table of both builds' symbols, so a value reads alike in either boot: a value the
// boots hold alike never differs, even where it happens to lie in one build's module (a
// TSC reading in the image), and a pointer to one object at the same offset in each
// build's own copy compares equal. A value planted in one boot's trace, a pointer to
// another object or offset, or another plain number, differs.
TEST_F(BootRecord, ValuesCompareAlikeInBothBootsThroughOneTableOfBothBuilds) {
  // Where the link map places the first functions of .text, loaded at 0x17C00000; a
  // symbol of the map ends where the next begins.
  constexpr uint32_t kImageFind = 0x17C00000, kImageDefaults = 0x17C00034;
  sim::SymbolTable symbols = sim::bothBuildsSymbols(sim::SymbolTable({{kImageFind, 0, "FindPlatformRecord"},
                                                                      {kImageDefaults, 0, "SetPlatformInfoDefaults"},
                                                                      {0x17C00123, 0, "ApplyMemoryCeiling"}}));
  auto hostFind = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&FindPlatformRecord));
  auto hostDefaults = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&SetPlatformInfoDefaults));
  // Two functions of the bench (another module's operations are such).
  auto benchOne = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&sim::hostSymbols));
  auto benchOther = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&sim::benchFunctionAt));
  struct Case {
    const char* what;
    uint32_t host, image;  // the value of one trace entry in each boot
    bool alike;
  };
  const Case cases[] = {
      {"a TSC reading in the image's module, alike in both", kImageFind + 2, kImageFind + 2, true},
      {"a value in the host build's module, alike in both", hostFind + 2, hostFind + 2, true},
      {"a pointer to one function, each build's own", hostFind + 2, kImageFind + 2, true},
      {"a pointer to another function", hostFind + 2, kImageDefaults + 2, false},
      {"a pointer to another offset of the function", hostFind + 2, kImageFind + 3, false},
      {"another plain value", 0x12345, 0x12346, false},
      {"a pointer against a plain value", hostDefaults, 0x12345, false},
      {"a pointer to one function of the bench", benchOne, benchOne, true},
      {"pointers to two functions of the bench", benchOne, benchOther, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::BootRecord host = record(symbols, spinReading(c.host)).second;
    sim::BootRecord image = record(symbols, spinReading(c.image)).second;
    EXPECT_EQ(sim::diffBoots(host, image).identical(), c.alike);
  }
  // Shown, a value in the module gives its number and its symbol.
  sim::BootRecord shown = record(symbols, spinReading(kImageFind + 2)).second;
  EXPECT_NE(shown.texts[shown.lines[0]].find("= 0x17C00002 (&FindPlatformRecord+0x2) RDTSC/PAUSE spin"),
            std::string::npos)
      << shown.texts[shown.lines[0]];
}

}  // namespace
