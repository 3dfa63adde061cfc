#include <sstream>

#include "TracePrinting.h"
#include "flow/Flow.h"
#include "pei/PeiFoundation.h"
#include "pi/Guids.h"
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
