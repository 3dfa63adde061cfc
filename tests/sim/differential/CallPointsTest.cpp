// The points of `differential --kind call`: what each board calls, and a miscompile of
// a function that only a call reaches, found by the point and by no plain boot.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/BoardFile.h"
#include "differential/CallPoints.h"
#include "differential/Differential.h"
#include "emu/GuestLayout.h"
#include "flow/Flow.h"
#include "image/Pe32.h"
#include "machine/Machine.h"

namespace {

const std::string kImage = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi";
const std::string kMap = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.map";

sim::Board pointOf(const sim::Board& board) {
  sim::CallPoint point = sim::callPoint(board);
  sim::Board variant = board;
  variant.name = board.name + ": " + point.label;
  for (const std::string& setting : point.settings) {
    sim::applyBoardSetting(variant, setting);
  }
  return variant;
}

std::vector<std::string> labelsOf(const sim::Board& board) {
  std::vector<std::string> labels;
  for (const sim::ModuleCall& call : board.callsAfterHandoff) {
    labels.push_back(call.label);
  }
  return labels;
}

// Each board calls every operation of the table of its PMIC type (the flags ones also
// with NULL), published in PMIC_OPS_HOB for the purpose, then the reset; a board without
// a PMIC, or whose HOB carries another module's driver, only the reset.
TEST(CallPoints, EveryOperationOfTheBoardsTableThenTheReset) {
  struct Case {
    const char* setting;
    std::optional<sim::PmicType> published;
  };
  const Case cases[] = {{"pmic.type=1", sim::PmicType::Type1},
                        {"pmic.type=5", sim::PmicType::Type5},
                        {"pmic.type=6", sim::PmicType::Type6},
                        {"pmic.type=none", std::nullopt},
                        {"pmic.ops_hob=other", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    sim::Board board = sim::defaultBoard();
    sim::applyBoardSetting(board, c.setting);
    sim::Board point = pointOf(board);
    std::vector<std::string> labels = labelsOf(point);
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.back(), "EFI_PEI_RESET_PPI.ResetSystem");
    if (!c.published) {
      EXPECT_EQ(labels.size(), 1u);
      continue;
    }
    ASSERT_TRUE(point.pmic.opsHob);
    EXPECT_EQ(point.pmic.opsHob->type, *c.published);
    EXPECT_FALSE(point.pmic.opsHob->otherDriver || point.pmic.opsHob->truncated);
    // The 26 slots after the header, in table order, with three flags operations twice.
    const char* const operations[] = {"ReadRegister",
                                      "WriteRegister",
                                      "ReadSecondaryRegister",
                                      "WriteSecondaryRegister",
                                      "Probe",
                                      "GetIdentity",
                                      "ApplyRegisterSetA",
                                      "ConfigureGpios",
                                      "ApplyRegisterSetB",
                                      "ApplyRegisterSetC",
                                      "ApplyBoardSettings",
                                      "GetPowerEvents",
                                      "GetPowerEvents",
                                      "GetOtherEvents",
                                      "GetOtherEvents",
                                      "GetStatusFlags",
                                      "GetStatusFlags",
                                      "TestStatusA",
                                      "TestStatusB",
                                      "TestStatusC",
                                      "ClearOtherEvents",
                                      "ClearPowerEvents",
                                      "GetBatteryVoltage",
                                      "TestStatusD",
                                      "SaveSetting",
                                      "RestoreSetting",
                                      "GetBatteryCapacity",
                                      "PreMemorySetup"};
    ASSERT_EQ(labels.size(), std::size(operations) + 1);
    for (size_t i = 0; i < std::size(operations); i++) {
      EXPECT_TRUE(labels[i].starts_with(std::string("PMIC_OPS.") + operations[i])) << labels[i];
    }
  }
}

// On every point of a library board that reaches the handoff, every call is
// made (a call that stopped the boot would hide the ones after it) and the reset ends
// the boot; a point that ends otherwise without its calls makes none.
TEST(CallPoints, OnEveryLibraryBoardTheCallsRunToTheReset) {
  size_t boards = 0;
  for (const auto& file : std::filesystem::directory_iterator(PEIBOARD_BOARDS_DIR)) {
    if (file.path().extension() != ".toml") {
      continue;
    }
    SCOPED_TRACE(file.path().filename().string());
    boards++;
    sim::Board board = sim::loadBoardFile(file.path().string());
    sim::Board point = pointOf(board);
    // The point's boot without its calls (the table it publishes changes the board's
    // traffic, and with it where a fault counted in bytes lands).
    sim::Outcome plain = [&] {
      sim::Board withoutCalls = point;
      withoutCalls.callsAfterHandoff.clear();
      sim::Machine machine(withoutCalls);
      return sim::runBoot(machine).outcome;
    }();
    sim::Machine machine(point);
    sim::BootResult result = sim::runBoot(machine);
    size_t made = 0;
    for (const sim::StepRecord& step : result.steps) {
      if (step.name.starts_with("PMIC_OPS.") || step.name.starts_with("EFI_PEI_RESET_PPI.")) {
        made++;
        EXPECT_TRUE(step.status || step.note == "slot empty" || &step == &result.steps.back()) << step.name;
      }
    }
    if (plain == sim::Outcome::Handoff) {
      EXPECT_EQ(result.outcome, sim::Outcome::Reset) << result.detail;
      EXPECT_EQ(made, point.callsAfterHandoff.size());
    } else {
      EXPECT_EQ(result.outcome, plain) << result.detail;
      EXPECT_EQ(made, 0u);
    }
  }
  EXPECT_GT(boards, 20u);
}

// The reset value 0x06 planted as 0x0E in the image's reset service: the default
// board's boot never calls it, its call point finds the full reset in place of the
// system reset.
TEST(CallPoints, FindAMiscompiledResetValue) {
  if (!std::filesystem::exists(kImage) || !std::filesystem::exists(kMap)) {
    GTEST_SKIP() << kImage << " is missing: the peim build has not run";
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the differential runs in the sim build";
#endif
  sim::ModuleImage image = sim::readModuleImage(kImage);
  sim::LinkMap map = sim::readLinkMap(kMap, sim::emu_layout::kImageBase);
  std::optional<uint32_t> function = map.symbols.address("PlatformResetSystem");
  ASSERT_TRUE(function);
  uint32_t rva = *function - sim::emu_layout::kImageBase;
  size_t offset = 0;
  for (const sim::Pe32Section& section : sim::decodePe32(image.bytes).sections) {
    if (rva >= section.virtualAddress && rva < section.virtualAddress + section.rawSize) {
      offset = section.rawOffset + (rva - section.virtualAddress);
    }
  }
  ASSERT_NE(offset, 0u);
  // push 0x06, the second value the service writes to the reset port.
  const uint8_t pushSix[] = {0x6A, 0x06};
  auto at = std::search(image.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                        image.bytes.begin() + static_cast<std::ptrdiff_t>(offset) + 0x40, std::begin(pushSix),
                        std::end(pushSix));
  ASSERT_NE(at, image.bytes.begin() + static_cast<std::ptrdiff_t>(offset) + 0x40);
  at[1] = 0x0E;
  std::string folder = ::testing::TempDir() + "/planted-reset-value";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/peiboard.efi", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
  std::filesystem::copy_file(kMap, folder + "/peiboard.map", std::filesystem::copy_options::overwrite_existing);
  sim::ModuleImage planted = sim::readModuleImage(folder + "/peiboard.efi");

  sim::BoardComparison boot = sim::compareBoard(sim::defaultBoard(), planted);
  EXPECT_TRUE(boot.identical) << boot.difference;
  sim::BoardComparison called = sim::compareBoard(pointOf(sim::defaultBoard()), planted);
  EXPECT_FALSE(called.identical);
  EXPECT_NE(called.difference.find("in step EFI_PEI_RESET_PPI.ResetSystem"), std::string::npos) << called.difference;
  EXPECT_NE(called.difference.find("      A io write w1 0xCF9 = 0x6 "), std::string::npos) << called.difference;
  EXPECT_NE(called.difference.find("      B io write w1 0xCF9 = 0xE "), std::string::npos) << called.difference;
}

}  // namespace
