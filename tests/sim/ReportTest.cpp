/*
 * Runs module code that leaves a platform record and a TSC frequency as HOBs on a simulated board,
 * then checks the text printReport makes of them.
 */
#include <sstream>

#include "Delay.h"
#include "PeiSupport.h"
#include "PlatformInfo.h"
#include "pi/Guids.h"
#include "report/Report.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

class Report : public BenchTest {};

TEST_F(Report, DecodesThePlatformRecordAndTheTscFrequency) {
  boot([](sim::Board& b) { b.tscHz = 2'000'000'000; });
  run([] {
    PLATFORM_INFO record{};
    // Set before the defaults are filled in; the report must still show board 6 and class 2.
    record.BoardId = 6;
    record.PlatformClass = 2;
    SetPlatformInfoDefaults(&record);
    AddGuidDataHob(&gPlatformInfoHobGuid, &record, sizeof record);
    return GetTscFrequency();
  });
  std::ostringstream text;
  sim::printReport(text, machine(), {sim::Outcome::Handoff, {}, {}});
  // What a firmware engineer looks for first: the board, the ceiling, the TSC. (The
  // HOB holds the 241-byte record rounded up to 8.)
  EXPECT_NE(text.str().find("GUID PLATFORM_INFO_HOB, 248 data bytes"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("board 6 rev 0, platform class 2"), std::string::npos) << text.str();
  // 1408 MiB is the space from the ceiling to 4 GiB: 0x100000000 - 0xa8000000 = 0x58000000.
  EXPECT_NE(text.str().find("memory ceiling 0xa8000000 (0xa8000000), MMIO 1408 MiB, OEM \"TAVRO   \" \"NIMB    \""),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("GUID TSC_FREQUENCY_HOB, 8 data bytes"), std::string::npos) << text.str();
  // Matches the leading digits alone, so the lower digits of the frequency may vary.
  EXPECT_NE(text.str().find("TSC frequency 200"), std::string::npos) << text.str();
}

}  // namespace
