#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "pmic/PmicAccess.h"
#include "report/HtmlReport.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

// A converter's result as the module reads it, and the battery voltage the page plots
// for it, from the PMICs' documented result formats: type 1 at 0x6E, 0x80 (bits 9..8)
// and 0x81 of mV x 1023 / 5000; type 5 at 0x34, 0x78 and bits 7..4 of 0x79 of
// mV x 10 / 11 (again at 0xA0/0xA1); type 6 at 0x5E, 0x54 (bits 9..8) and 0x55 of
// mV x 1000 / 4687.
struct BatteryCase {
  const char* name;
  sim::PmicType type;
  uint8_t address, high, low;
  uint8_t highValue, lowValue;
  bool highFirst;
  const char* series;
  uint64_t millivolts;
};
const BatteryCase kBatteryCases[] = {
    // 0x29A = 666: 666 x 5000 / 1023; bits 7..2 of the high byte are not the result's.
    {"Type1", sim::PmicType::Type1, 0x6E, 0x80, 0x81, 0xFE, 0x9A, false, "PMIC1.VBAT (battery voltage)", 3255},
    // 0xBAF = 2991: 2991 x 11 / 10; bits 3..0 of the low byte are not the result's.
    {"Type5", sim::PmicType::Type5, 0x34, 0x78, 0x79, 0xBA, 0xF7, false, "PMIC5.VBAT (battery voltage)", 3290},
    {"Type5HighFirst", sim::PmicType::Type5, 0x34, 0x78, 0x79, 0xBA, 0xF0, true, "PMIC5.VBAT (battery voltage)", 3290},
    {"Type5Second", sim::PmicType::Type5, 0x34, 0xA0, 0xA1, 0xC0, 0x00, false, "PMIC5.VBAT2 (battery voltage)", 3379},
    // 0x2B5 = 693: 693 x 4687 / 1000.
    {"Type6", sim::PmicType::Type6, 0x5E, 0x54, 0x55, 0x02, 0xB5, true, "PMIC6.VBAT (battery voltage)", 3248},
};

class HtmlBattery : public BenchTest, public ::testing::WithParamInterface<BatteryCase> {};

// The page plots the battery voltage from each whole reading of a converter's two result
// registers, in the order the module read them, held to the end of the boot.
TEST_P(HtmlBattery, PlotsTheVoltageTheResultRegistersGive) {
  const BatteryCase& c = GetParam();
  boot([&](sim::Board& b) {
    b.pmic.type = c.type;
    b.pmic.registers[c.high] = c.highValue;
    b.pmic.registers[c.low] = c.lowValue;
  });
  run([&] {
    ReadPmicByte(c.address, c.highFirst ? c.high : c.low);
    ReadPmicByte(c.address, c.highFirst ? c.low : c.high);
  });
  nlohmann::json page = sim::htmlBootData(machine(), {sim::Outcome::Handoff, {}, {}});
  ASSERT_EQ(page["battery"].size(), 1u) << page["battery"];
  const nlohmann::json& series = page["battery"][0];
  EXPECT_EQ(series["name"], c.series);
  EXPECT_EQ(series["unit"], "mV");
  // One point at the second byte read, one at the end.
  ASSERT_EQ(series["points"].size(), 2u) << series;
  EXPECT_EQ(series["points"][0][1], c.millivolts);
  EXPECT_EQ(series["points"][1], nlohmann::json::array({page["end_ns"], c.millivolts}));
}

INSTANTIATE_TEST_SUITE_P(Converters, HtmlBattery, ::testing::ValuesIn(kBatteryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
