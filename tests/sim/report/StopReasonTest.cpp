#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/Text.h"
#include "board/BoardFile.h"
#include "report/JsonReport.h"
#include "report/Report.h"
#include "report/StopReason.h"
#include "support/Booted.h"

namespace {

// A library board, with settings, and the reason its boot stopped, written out from what
// the board sets. Times are the boot's own and read "T" here; "{image}" is the SHA-256
// of the flash's image region and "{record}" the digest its record holds.
struct StopCase {
  const char* board;
  std::vector<std::string> settings;
  sim::Outcome outcome;
  const char* decision;
  const char* why;
};

const StopCase kStopCases[] = {
    // 3200 mV reads as 3200 x 10 / 11 = 0xB5D, given back as 0xB5D x 11 / 10; source 0.
    {"low-battery-no-charger",
     {},
     sim::Outcome::PowerOff,
     "low-battery-no-charger",
     "the battery is below 3300 mV and no charging source is detected, in EarlyPlatformInit: battery voltage 3199 mV "
     "(PMIC5 0x78 = 0xb5, 0x79 = 0xd0 at T), below 3300 mV; charging source none, code 0 (PMIC5 0x2f = 0x00 at T)"},
    // The PMIC stops acknowledging before the gate reads the battery: nothing was read.
    {"pmic-lost-while-charging",
     {},
     sim::Outcome::PowerOff,
     "low-battery-no-charger",
     "the battery is below 3300 mV and no charging source is detected, in EarlyPlatformInit: battery voltage unread, "
     "the PMIC at bus 4 address 0x34 has not acknowledged since T; charging source unread, the PMIC at bus 4 address "
     "0x34 has not acknowledged since T"},
    // Bit 1 of register 0x02 is flag 4 in the module's type-5 table...
    {"pmic-power-event",
     {},
     sim::Outcome::PowerOff,
     "pmic-power-event",
     "a power event latched in the PMIC calls for a power-off, in EarlyPlatformInit: power events 0x02 (PMIC at 0x34 "
     "register 0x02 at T, cleared at T); flags 0x4, power-off mask 0x6"},
    // ...and flag 2 in the other module's driver, which reports the bits as they stand.
    {"pmic-other-driver",
     {},
     sim::Outcome::PowerOff,
     "pmic-power-event",
     "a power event latched in the PMIC calls for a power-off, in EarlyPlatformInit: power events 0x02 (PMIC at 0x34 "
     "register 0x02 at T, cleared at T); flags 0x2, power-off mask 0x6"},
    {"power-button",
     {},
     sim::Outcome::PowerOff,
     "power-button",
     "the power button was pressed on a boot that is neither S3 resume nor flash update, in BuildPlatformHobs: "
     "PM1_STS 0x0100 (bit 8 set) at T; boot mode 0x00"},
    // BOOT_IN_RECOVERY_MODE is neither S3 resume nor flash update: the button still counts.
    {"power-button",
     {"boot.mode=recovery"},
     sim::Outcome::PowerOff,
     "power-button",
     "the power button was pressed on a boot that is neither S3 resume nor flash update, in BuildPlatformHobs: "
     "PM1_STS 0x0100 (bit 8 set) at T; boot mode 0x20"},
    // The bad record has the first digest byte flipped; its marker is 0x100 into the area.
    {"corrupted-image",
     {},
     sim::Outcome::Reset,
     "corrupted-image",
     "the firmware image does not match its digest: full reset, in PostMemoryInit: image SHA-256 {image} (0x22f000 "
     "bytes at 0xFFD91000); expected digest {record} (behind the marker at 0xFFFE0158)"},
    // Answered (bit 28) with the action in bits 27..25: 1, then 6.
    {"engine-reset",
     {},
     sim::Outcome::Reset,
     "engine-reset",
     "the engine asks for a reset after the init-done message, in SendUmaInitDone: engine status 0x12000000 at T: "
     "answered (bit 28 set), action 1 (system reset)"},
    {"engine-global-reset",
     {},
     sim::Outcome::Reset,
     "engine-reset",
     "the engine asks for a reset after the init-done message, in SendUmaInitDone: engine status 0x1c000000 at T: "
     "answered (bit 28 set), action 6 (global reset)"},
    // 3250 mV that never rises with source 2 (code 2, 0x40) plugged: the gate waits on.
    {"low-battery-charging",
     {"battery.charge_mv_per_s=0", "limits.virtual_seconds=2"},
     sim::Outcome::Hang,
     "low-battery-charging",
     "the battery is below 3300 mV with a charging source: the boot waits for it to rise, in EarlyPlatformInit: "
     "battery voltage 3249 mV (PMIC5 0x78 = 0xb8, 0x79 = 0xa0 at T), below 3300 mV; charging source detected, code 2 "
     "(PMIC5 0x2f = 0x40 at T); wait busy-wait spin, since T"},
    // A detection that never ends keeps bit 2 of 0x2C set (0x05) past the time bound.
    {"default",
     {"pmic.detection_never_ends=true", "limits.virtual_seconds=1"},
     sim::Outcome::Hang,
     "hang",
     "a wait that never ended, in EarlyPlatformInit: wait poll PMIC5.DETECTION_CONTROL, 99 × Stall 10 ms, since T; "
     "register polled PMIC5.DETECTION_CONTROL last read 0x5"},
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.board << " " << c.decision; }

std::string hexDigest(const uint8_t* bytes) {
  std::string text;
  for (int i = 0; i < 32; i++) {
    text += sim::hexDigits(bytes[i], 2, sim::HexCase::Lower);
  }
  return text;
}

void replace(std::string& text, const std::string& placeholder, const std::string& value) {
  if (size_t at = text.find(placeholder); at != std::string::npos) {
    text.replace(at, placeholder.size(), value);
  }
}

class StopReasons : public ::testing::TestWithParam<StopCase> {};

// Every boot that does not hand off names the decision that ended it and what the
// hardware gave it: the readings, the thresholds, the register polled.
TEST_P(StopReasons, NameTheDecisionAndItsInputs) {
  const StopCase& c = GetParam();
  sim::Board board = bench_test::libraryBoard(c.board);
  for (const std::string& setting : c.settings) {
    sim::applyBoardSetting(board, setting);
  }
  bench_test::Booted booted = bench_test::bootOf(board);
  ASSERT_EQ(booted.result.outcome, c.outcome) << booted.result.detail;
  std::optional<sim::StopReason> reason = sim::explainStop(*booted.machine, booted.result);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->decision, c.decision);

  // The digests from OpenSSL over the flash the machine booted from.
  uint8_t image[32];
  SHA256(static_cast<const uint8_t*>(booted.machine->memory().translate(0xFFD91000)), 0x22F000, image);
  uint8_t record[32];
  std::memcpy(record, image, sizeof record);
  record[0] ^= 0x01;
  std::string expected = c.why;
  replace(expected, "{image}", hexDigest(image));
  replace(expected, "{record}", hexDigest(record));
  EXPECT_EQ(std::regex_replace(reason->text(), std::regex("[0-9]+\\.[0-9]{3} us"), "T"), expected);

  // The text report, the JSON report and the timeline's outcome event say the same.
  std::ostringstream text, report, timeline;
  sim::printReport(text, *booted.machine, booted.result);
  EXPECT_NE(text.str().find("\nWhy: " + reason->text() + "\n"), std::string::npos) << text.str();
  sim::writeJsonReport(report, *booted.machine, booted.result);
  EXPECT_EQ(nlohmann::json::parse(report.str())["why"], reason->json());
  sim::writeTimeline(timeline, *booted.machine, booted.result);
  nlohmann::json events = nlohmann::json::parse(timeline.str())["traceEvents"];
  bool onTimeline = false;
  for (const nlohmann::json& event : events) {
    onTimeline |= event.value("cat", "") == "outcome" && event["args"]["why"] == reason->json();
  }
  EXPECT_TRUE(onTimeline);
}

INSTANTIATE_TEST_SUITE_P(LibraryBoards, StopReasons, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           std::string name = std::string(info.param.board) + "_" + info.param.decision + "_" +
                                              std::to_string(info.index);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The table holds every library board that does not hand off, as the board file stands;
// a boot that hands off has nothing to explain.
TEST(StopReason, CoversEveryLibraryBoardThatStops) {
  for (const auto& file : std::filesystem::directory_iterator(PEIBOARD_BOARDS_DIR)) {
    std::string name = file.path().stem().string();
    bench_test::Booted booted = bench_test::bootBoard(name);
    bool listed = std::any_of(std::begin(kStopCases), std::end(kStopCases),
                              [&](const StopCase& c) { return c.board == name && c.settings.empty(); });
    EXPECT_EQ(listed, booted.result.outcome != sim::Outcome::Handoff) << name;
    EXPECT_EQ(sim::explainStop(*booted.machine, booted.result).has_value(), listed) << name;
  }
}

}  // namespace
