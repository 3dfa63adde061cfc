#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Pmic.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedValues.h"
#include "pmic/PmicFixture.h"

namespace {

using namespace pmic_test;
using sim::PmicType;

constexpr uint8_t A = kType5Address;

// The charging registers as the board leaves them, to tell reads from writes.
const std::map<uint8_t, uint8_t> kChargingRegisters = {{0x30, 0x33}, {0x33, 0x11}, {0x35, 0x22}};

// A register access through the wrappers: the selection's probes come first.
std::vector<Transfer> viaWrapper(const Transfer& access) { return {Nack(0x5E), R(A, 0x03, 0x51), access}; }

class ChargingGate : public PmicTest {
 protected:
  sim::Machine& bootType5(const std::function<void(sim::Board&)>& more) {
    return bootWith(PmicType::Type5, [&](sim::Board& b) {
      b.pmic.registers = kChargingRegisters;
      more(b);
    });
  }

  uint8_t detect() {
    return run([this] { return DetectChargingSource(machine().pei().services()); });
  }

  // The stall service's waits since the mark, in microseconds.
  std::vector<std::string> stalls() const {
    std::vector<std::string> found;
    for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Service)) {
      if (e.name != nullptr && std::string(e.name) == "Stall") {
        found.emplace_back(e.detail);
      }
    }
    return found;
  }
};

// --- What the detection finds --------------------------------------------------------

struct SourceCase {
  const char* name;
  uint8_t code;
  uint8_t lowBits;      // bits 4..0 of 0x2F, which the result ignores
  uint8_t controlBits;  // bits 7..3 of 0x2C, which the wait ignores
  uint8_t detected;
  std::vector<Transfer> settings;  // after the result is read
};

const std::vector<Transfer> kHighCurrentSettings = viaWrapper(R(A, 0x33, 0x11)) + viaWrapper(W(A, 0x33, 0xC8)) +
                                                   viaWrapper(R(A, 0x33, 0xC8)) + viaWrapper(R(A, 0x35, 0x22)) +
                                                   viaWrapper(W(A, 0x35, 0x48)) + viaWrapper(R(A, 0x35, 0x48)) +
                                                   viaWrapper(W(A, 0x30, 0x32));
const std::vector<Transfer> kReadOnly = viaWrapper(R(A, 0x33, 0x11));

const SourceCase kSourceCases[] = {
    {"Code0Is0x1F", 0, 0x1F, 0x00, 0, {}},
    {"Code1Is0x20", 1, 0x00, 0x00, 1, kReadOnly},
    {"Code2Is0x45", 2, 0x05, 0x08, 1, kHighCurrentSettings},
    {"Code3Is0x60", 3, 0x00, 0x00, 1, kHighCurrentSettings},
    {"Code4Is0x9F", 4, 0x1F, 0x00, 1, kReadOnly},
    {"Code5Is0xA0", 5, 0x00, 0xF8, 1, kReadOnly},
    {"Code6Is0xC0", 6, 0x00, 0x00, 0, {}},
    {"Code7Is0xE0", 7, 0x00, 0x00, 0, {}},
};

class ChargingSource : public ChargingGate, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ChargingSource, DecidesOnBits7To5OfTheResult) {
  const SourceCase& c = GetParam();
  bootType5([&](sim::Board& b) {
    b.pmic.chargingSource = c.code;
    b.pmic.detectionNs = 25'000'000;
    b.pmic.registers[0x2F] = c.lowBits;
    b.pmic.registers[0x2C] = c.controlBits;
  });
  // 1 for codes 1..5.
  EXPECT_EQ(detect(), c.detected);
  // Started, polled every 10 ms until bit 2 clears, whatever bits 7..3 show, then the
  // result: straight to the PMIC, without the selection.
  uint8_t result = static_cast<uint8_t>(c.code << 5 | c.lowBits);
  auto control = [&](uint8_t bits) { return static_cast<uint8_t>(c.controlBits | bits); };
  std::vector<Transfer> detection = {R(A, 0x2C, control(0x00)), W(A, 0x2C, 0x01),          R(A, 0x2C, control(0x05)),
                                     R(A, 0x2C, control(0x05)), R(A, 0x2C, control(0x01)), R(A, 0x2F, result)};
  EXPECT_EQ(transfers(), detection + c.settings);
  EXPECT_EQ(stalls(), std::vector<std::string>(3, "10000 us"));
  // Codes 2 and 3 take the high-current settings; the others leave the registers.
  bool highCurrent = c.settings == kHighCurrentSettings;
  EXPECT_EQ(pmicRegister(A, 0x33), highCurrent ? 0xC8 : 0x11);
  EXPECT_EQ(pmicRegister(A, 0x35), highCurrent ? 0x48 : 0x22);
  EXPECT_EQ(pmicRegister(A, 0x30), highCurrent ? 0x32 : 0x33);
}

INSTANTIATE_TEST_SUITE_P(ChargingCodes, ChargingSource, ::testing::ValuesIn(kSourceCases), caseName<SourceCase>);

// --- Waiting for the detection ---------------------------------------------------------

TEST_F(ChargingGate, ADetectionAlreadyStartedIsNotStartedAgainNorWaitedFor) {
  struct Case {
    const char* what;
    bool finished;
    uint8_t control;
    uint8_t detected;
  };
  // The earlier stage's detection has ended (code 2 in 0x2F) or still runs (0x2F as
  // at power-on): either way the result is read at once.
  for (const Case& c : {Case{"finished", true, 0x01, 1}, Case{"running", false, 0x05, 0}}) {
    SCOPED_TRACE(c.what);
    bootType5([&](sim::Board& b) {
      b.pmic.registers[0x2C] = 0x01;
      b.pmic.registers[0x2F] = 0x05;
      b.pmic.chargingSource = 2;
      b.pmic.detectionNs = 0;
      b.pmic.detectionNeverEnds = !c.finished;
    });
    // What 0x2F holds at that moment.
    EXPECT_EQ(detect(), c.detected);
    std::vector<Transfer> seen = transfers();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], R(A, 0x2C, c.control));
    EXPECT_EQ(seen[1], R(A, 0x2F, c.finished ? 0x45 : 0x05));
    EXPECT_EQ(std::ranges::count(seen, W(A, 0x2C, 0x01)), 0);
    EXPECT_TRUE(stalls().empty());
  }
}

TEST_F(ChargingGate, ADetectionThatNeverEndsIsWaitedForOneSecondThenTheResultIsRead) {
  for (bool stallPpi : {true, false}) {
    SCOPED_TRACE(stallPpi ? "with the stall service" : "without it");
    bootType5([&](sim::Board& b) {
      b.pmic.detectionNeverEnds = true;
      // A result an earlier detection left.
      b.pmic.registers[0x2F] = 0x45;
      b.stallPpi = stallPpi;
    });
    measureTsc();
    uint64_t start = machine().clock().now();
    EXPECT_EQ(detect(), 1);
    uint64_t elapsed = machine().clock().now() - start;
    // 100 waits of 10 ms, by the stall service when there is one, else by the delay.
    EXPECT_GE(elapsed, 1'000'000'000u);
    EXPECT_LT(elapsed, 1'100'000'000u);
    EXPECT_EQ(stalls().size(), stallPpi ? 100u : 0u);
    // The start, 100 polls that find bit 2 set, then the result.
    std::vector<Transfer> seen = transfersTo(A);
    std::vector<Transfer> expected = {R(A, 0x2C, 0x00), W(A, 0x2C, 0x01)};
    expected.insert(expected.end(), 100, R(A, 0x2C, 0x05));
    expected.push_back(R(A, 0x2F, 0x45));
    ASSERT_GE(seen.size(), expected.size());
    EXPECT_EQ(std::vector(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  }
}

// Up to 100 waits of 10 ms, each followed by a poll: a detection that ends before the
// 99th or the 100th poll is seen ending, one that ends after the 100th is not, and its
// result (code 2 once it ends, 0x05 as at power-on before) is read all the same.
TEST_F(ChargingGate, TheDetectionIsPolledAtMost100Times) {
  auto board = [this](std::optional<uint64_t> detectionNs) {
    bootType5([&](sim::Board& b) {
      b.pmic.chargingSource = 2;
      b.pmic.registers[0x2F] = 0x05;
      b.pmic.detectionNeverEnds = !detectionNs;
      b.pmic.detectionNs = detectionNs.value_or(0);
    });
  };
  // When the PMIC sees the start and each poll, from a detection that never ends.
  board(std::nullopt);
  detect();
  std::vector<uint64_t> polls;
  uint64_t started = 0;
  for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::I2c)) {
    if (e.address == 0x2C && e.write) {
      started = e.timeNs;
    } else if (e.address == 0x2C && started != 0) {
      polls.push_back(e.timeNs - started);
    }
  }
  ASSERT_EQ(polls.size(), 100u);

  struct Case {
    uint32_t endsBeforePoll;
    uint8_t detected;
  };
  for (const Case& c : {Case{99, 1}, Case{100, 1}, Case{101, 0}}) {
    SCOPED_TRACE(testing::Message() << "ends before poll " << c.endsBeforePoll);
    // Half way between two polls, or 5 ms after the last.
    uint32_t k = c.endsBeforePoll;
    board(k <= 100 ? (polls[k - 2] + polls[k - 1]) / 2 : polls[99] + 5'000'000);
    EXPECT_EQ(detect(), c.detected);
    uint32_t waits = std::min(k, 100u);
    // The start, the polls up to the one that finds bit 2 clear or the 100th, then the
    // result; a source of code 2 takes the high-current settings.
    std::vector<Transfer> expected = {R(A, 0x2C, 0x00), W(A, 0x2C, 0x01)};
    expected.insert(expected.end(), waits - 1, R(A, 0x2C, 0x05));
    expected.push_back(R(A, 0x2C, k <= 100 ? 0x01 : 0x05));
    expected.push_back(R(A, 0x2F, c.detected ? 0x45 : 0x05));
    EXPECT_EQ(transfers(), c.detected ? expected + kHighCurrentSettings : expected);
    EXPECT_EQ(stalls(), std::vector<std::string>(waits, "10000 us"));
  }
}

// --- Failures --------------------------------------------------------------------------

TEST_F(ChargingGate, AFirstReadThatFailsMeansNoSourceAtOnce) {
  struct Case {
    const char* what;
    PmicType type;
  };
  // Nothing at 0x34 on a type-1 board; a type-5 PMIC that stopped answering.
  for (const Case& c : {Case{"type 1", PmicType::Type1}, Case{"type 5 not answering", PmicType::Type5}}) {
    SCOPED_TRACE(c.what);
    bootWith(c.type, [&](sim::Board& b) {
      if (c.type == PmicType::Type5) {
        b.i2c.faults = {{kPmicBus, A, 1, std::nullopt}};
      }
      b.pmic.chargingSource = 2;
    });
    EXPECT_EQ(detect(), 0);
    // No start, no wait, no result read.
    EXPECT_EQ(transfers(), (std::vector{Nack(A)}));
    EXPECT_TRUE(stalls().empty());
  }
}

TEST_F(ChargingGate, AnUnreadableResultMeansNoSource) {
  // The read of 0x2C takes the PMIC's first three bytes; from the fourth it is silent.
  bootType5([](sim::Board& b) {
    b.pmic.registers[0x2C] = 0x01;
    b.pmic.chargingSource = 2;
    b.pmic.detectionNs = 0;
    b.i2c.faults = {{kPmicBus, A, 4, std::nullopt}};
  });
  EXPECT_EQ(detect(), 0);
  // Nothing follows the failed read.
  EXPECT_EQ(transfers(), (std::vector{R(A, 0x2C, 0x01), Nack(A)}));
}

// --- The external charger ------------------------------------------------------------

TEST_F(ChargingGate, TheExternalChargerTakesFourSettingsEachAfterARead) {
  bootWith(PmicType::Type1, [](sim::Board& b) { b.pmic.externalCharger = true; });
  EXPECT_EQ(run([] { return ProgramExternalCharger(); }), published::EFI_SUCCESS);
  auto R0 = [](uint8_t reg) { return R(kChargerAddress, reg, 0x00, kChargerBus); };
  auto W0 = [](uint8_t reg, uint8_t value) { return W(kChargerAddress, reg, value, kChargerBus); };
  EXPECT_EQ(transfers(), (std::vector{R0(0x00), W0(0x00, 0x37), R0(0x02), W0(0x02, 0x80), R0(0x03), W0(0x03, 0x11),
                                      R0(0x05), W0(0x05, 0x8C)}));
  EXPECT_EQ(machine().pmic().registerValue(kChargerBus, kChargerAddress, 0x05), 0x8C);
}

TEST_F(ChargingGate, AMissingExternalChargerGoesUnnoticed) {
  bootWith(PmicType::Type1);
  EXPECT_EQ(run([] { return ProgramExternalCharger(); }), published::EFI_SUCCESS);
  // The four writes are still made, and fail silently.
  EXPECT_EQ(queuedValues(kChargerBus), (std::vector<uint8_t>{0x37, 0x80, 0x11, 0x8C}));
  for (const Transfer& t : transfers()) {
    EXPECT_EQ(t, Nack(kChargerAddress, kChargerBus));
  }
}

}  // namespace
