#include <algorithm>
#include <cstring>
#include <ostream>

#include "EngineUma.h"
#include "bus/PciSpace.h"
#include "context/Context.h"
#include "devices/Chipset.h"
#include "devices/Engine.h"
#include "devices/PciFunctions.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedValues.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

constexpr uint16_t kConfigAddress = 0xCF8;
constexpr uint16_t kConfigData = 0xCFC;
constexpr uint16_t kResetControl = 0xCF9;

// CONFIG_ADDRESS of an engine register (PCI 0:26.0), of a root port's bus numbers
// (0:28.f register 0x18) and of the chipset's second I/O base (0:31.0 register 0x48).
constexpr uint32_t engine(uint32_t reg) { return 0x8000D000 | reg; }
constexpr uint32_t rootPortBuses(uint32_t function) { return 0x8000E018 | (function << 8); }
constexpr uint32_t kChipsetIoBase = 0x8000F848;

constexpr uint32_t kPmcEngineEnable = 0xFED03034;

// One access through CONFIG_DATA, with the CONFIG_ADDRESS in force.
struct ConfigAccess {
  uint32_t address;
  bool write;
  uint32_t value;
  bool operator==(const ConfigAccess&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ConfigAccess& a) {
  return out << std::hex << "{0x" << a.address << (a.write ? " <- 0x" : " -> 0x") << a.value << "}";
}

ConfigAccess read(uint32_t address, uint32_t value) { return {address, false, value}; }
ConfigAccess write(uint32_t address, uint32_t value) { return {address, true, value}; }

class EngineUma : public BenchTest {
 protected:
  // The CONFIG_DATA accesses since the mark, each with the address it reached.
  std::vector<ConfigAccess> configAccesses() const {
    std::vector<ConfigAccess> found;
    uint32_t selected = 0;
    for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Io)) {
      if (e.address == kConfigAddress && e.write) {
        selected = static_cast<uint32_t>(e.value);
      } else if (e.address == kConfigData) {
        found.push_back({selected, e.write, static_cast<uint32_t>(e.value)});
      }
    }
    return found;
  }

  size_t configReads(uint32_t address) const {
    auto all = configAccesses();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const ConfigAccess& a) { return a.address == address && !a.write; }));
  }

  // The engine registers written through the port pair, in order.
  std::vector<ConfigAccess> engineWrites() const {
    std::vector<ConfigAccess> writes = configAccesses();
    std::erase_if(writes, [](const ConfigAccess& a) { return !a.write || (a.address & 0xFFFFFF00) != 0x8000D000; });
    return writes;
  }

  size_t windowAccesses() const {
    auto mmio = accessesSinceMark(sim::Space::Mmio);
    return static_cast<size_t>(std::count_if(mmio.begin(), mmio.end(), [](const sim::TraceEntry& e) {
      return e.address >= sim::PciSpace::kWindowBase &&
             e.address - sim::PciSpace::kWindowBase < sim::PciSpace::kWindowSize;
    }));
  }

  std::vector<sim::TraceEntry> resetPortAccesses() const {
    std::vector<sim::TraceEntry> io = accessesSinceMark(sim::Space::Io);
    std::erase_if(io, [](const sim::TraceEntry& e) { return e.address != kResetControl; });
    return io;
  }

  EFI_STATUS sendUmaInitDone(uint8_t initStatus, uint32_t baseMb, uint32_t sizeMb) {
    return SendUmaInitDone(machine().pei().services(), nullptr, initStatus, baseMb, sizeMb);
  }

  sim::RegisterBlock& engineConfig() { return machine().engine().config(); }
};

//
// GetUmaSize.
//

struct SizeCase {
  const char* name;
  uint32_t umaKb;
  uint32_t mb;
};

// KiB become MiB by a shift of 10; more than 31 MiB is capped.
const SizeCase kSizeCases[] = {
    {"FullFieldIsCappedAt31", 0xFFFF, 31},
    {"JustBelowOneMiBIsNone", 0x03FF, 0},
    {"OneMiB", 0x0400, 1},
    {"EightMiB", 0x2000, 8},
    {"ThirtyTwoMiBIsCapped", 0x8000, 31},
    {"ThirtyOneMiB", 0x7FFF, 31},
    // The cap's bound: 30 MiB is kept, exactly 31 too.
    {"ThirtyMiB", 0x7800, 30},
    {"ExactlyThirtyOneMiB", 0x7C00, 31},
    {"JustBelowTwoMiB", 0x07FF, 1},
};

class UmaSize : public EngineUma, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(UmaSize, IsTheRequestedKibInMibCappedAt31) {
  boot([&](sim::Board& b) { b.engine.umaKb = GetParam().umaKb; });
  EXPECT_EQ(run([] { return GetUmaSize(); }), GetParam().mb);
}

INSTANTIATE_TEST_SUITE_P(Cases, UmaSize, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SizeStatusCase {
  const char* name;
  uint32_t status;  // every reading of register 0x44
  uint32_t mb;
};

const SizeStatusCase kSizeStatusCases[] = {
    // Bit 16 beside the size field is not size.
    {"Bit16IsNotSize", 0x80010400, 1},
    // Valid and failed in one reading: the size counts.
    {"ValidAndFailedTogether", 0xC0002000, 8},
    // Failed without valid: no second reading, no size.
    {"FailedOnly", 0x40002000, 0},
};

class SizeStatus : public EngineUma, public ::testing::WithParamInterface<SizeStatusCase> {};

TEST_P(SizeStatus, EndsThePollAndGivesTheSizeOnlyWhenValid) {
  const SizeStatusCase& c = GetParam();
  boot();
  engineConfig().liveValue(sim::engine::SIZE_STATUS, [status = c.status] { return status; });
  EXPECT_EQ(run([] { return GetUmaSize(); }), c.mb);
  // After the set-up: one reading of the size status, the engine's status, and the size
  // read again only when bit 31 is set.
  std::vector<ConfigAccess> accesses = configAccesses();
  auto setUp = std::find(accesses.begin(), accesses.end(), write(engine(0x04), 0x00000106));
  ASSERT_NE(setUp, accesses.end());
  std::vector<ConfigAccess> expected = {read(engine(0x44), c.status), read(engine(0x40), 0)};
  if ((c.status & 0x80000000) != 0) {
    expected.push_back(read(engine(0x44), c.status));
  }
  EXPECT_EQ(std::vector<ConfigAccess>(setUp + 1, accesses.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SizeStatus, ::testing::ValuesIn(kSizeStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineUma, GetUmaSizeNumbersTheRootPortsSetsTheEngineUpAndReadsTheSizeInOrder) {
  boot([](sim::Board& b) { b.engine.sizeValidAfterNs = 0; });
  EXPECT_EQ(run([] { return GetUmaSize(); }), 8u);

  const uint32_t size = 0x80000000 | 0x2000;
  // Root ports get buses 1..4, the engine's identity is checked, it is set up (the
  // set-up word before BARs and command), then the size status polled, the engine's
  // status read once and the size read again.
  std::vector<ConfigAccess> expected = {read(rootPortBuses(0), 0),       write(rootPortBuses(0), 0x00010100),
                                        read(rootPortBuses(1), 0),       write(rootPortBuses(1), 0x00020200),
                                        read(rootPortBuses(2), 0),       write(rootPortBuses(2), 0x00030300),
                                        read(rootPortBuses(3), 0),       write(rootPortBuses(3), 0x00040400),
                                        read(engine(0x00), 0x0F185042),  write(engine(0x80), 0x4803A001),
                                        write(engine(0x10), 0xCE000000), write(engine(0x14), 0xCE100000),
                                        write(engine(0x04), 0x00000106), read(engine(0x44), size),
                                        read(engine(0x40), 0),           read(engine(0x44), size)};
  EXPECT_EQ(configAccesses(), expected);
  for (uint32_t function = 0; function < 4; function++) {
    EXPECT_EQ(machine().pciFunctions().rootPort(function).get(sim::kRootPortBusNumbers), (function + 1) * 0x00010100);
  }
  // Configuration space is reached only through the port pair, never the window.
  EXPECT_EQ(windowAccesses(), 0u);
}

struct PresenceCase {
  const char* name;
  bool present;
  uint16_t deviceId;
  bool engineFound;
};

const PresenceCase kPresenceCases[] = {
    {"NoDevice", false, 0x0F18, false},
    {"IdentifierBelowTheRange", true, 0x0F17, false},
    {"IdentifierAboveTheRange", true, 0x0F1C, false},
    {"FirstIdentifier", true, 0x0F18, true},
    {"LastIdentifier", true, 0x0F1B, true},
};

class EnginePresence : public EngineUma, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(EnginePresence, WithoutTheEngineTheResultIsZeroAndItsFunctionIsSwitchedOff) {
  const PresenceCase& c = GetParam();
  boot([&](sim::Board& b) {
    b.engine.present = c.present;
    b.engine.deviceId = c.deviceId;
    b.functionDisable = 0xFFFFFFFF;
  });
  EXPECT_EQ(run([] { return GetUmaSize(); }), c.engineFound ? 8u : 0u);
  // The root ports get their bus numbers whether or not there is an engine.
  for (uint32_t function = 0; function < 4; function++) {
    EXPECT_EQ(machine().pciFunctions().rootPort(function).get(sim::kRootPortBusNumbers), (function + 1) * 0x00010100);
  }
  // Bit 19 of the function-disable word goes to 0 only when no engine answered.
  EXPECT_EQ(machine().chipset().pmc().get(sim::kFunctionDisable), c.engineFound ? 0xFFFFFFFFu : 0xFFF7FFFFu);
  // A device that is not the engine is not written.
  if (!c.engineFound) {
    EXPECT_TRUE(engineWrites().empty());
    EXPECT_TRUE(inOrder({mmioRead(kPmcEngineEnable, 4), mmioWrite(kPmcEngineEnable, 0xFFF7FFFF, 4)}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EnginePresence, ::testing::ValuesIn(kPresenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ModeCase {
  const char* name;
  uint32_t status;  // power-management block 0x0C
  uint32_t mode;    // power-management block 0x2C
  bool queries;
};

// With bit 8 of the status set, modes 0, 4, 5 and 6 (bits 3..0) take no UMA.
const ModeCase kModeCases[] = {
    {"Mode0", 0x100, 0, false},
    {"Mode1", 0x100, 1, true},
    {"Mode3", 0x100, 3, true},
    {"Mode4", 0x100, 4, false},
    {"Mode5", 0x100, 5, false},
    {"Mode6", 0x100, 6, false},
    {"Mode7", 0x100, 7, true},
    {"Mode15", 0x100, 15, true},
    {"OnlyBits3To0Count", 0x100, 0x14, false},
    {"StatusBit8ClearIgnoresMode4", 0xFFFFFEFF, 4, true},
};

class EngineMode : public EngineUma, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EngineMode, ModesWithoutUmaReturnZeroBeforeTheEngineIsWritten) {
  const ModeCase& c = GetParam();
  boot([&](sim::Board& b) {
    b.engine.pmcEngineStatus = c.status;
    b.engine.pmcEngineMode = c.mode;
  });
  EXPECT_EQ(run([] { return GetUmaSize(); }), c.queries ? 8u : 0u);
  // The engine is set up only when it is going to be queried.
  EXPECT_EQ(engineWrites().empty(), !c.queries);
  EXPECT_EQ(engineConfig().stored(sim::engine::SETUP), c.queries ? 0x4803A001u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineMode, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineUma, AFailureBeforeAValidSizeGivesZeroWithoutReadingTheSizeAgain) {
  boot([](sim::Board& b) {
    b.engine.failsBeforeSize = true;
    b.engine.sizeValidAfterNs = 0;
  });
  EXPECT_EQ(run([] { return GetUmaSize(); }), 0u);
  // The failing reading is the only one of the size status; the status is still read once.
  EXPECT_EQ(configReads(engine(0x44)), 1u);
  EXPECT_EQ(configReads(engine(0x40)), 1u);
  EXPECT_EQ(configAccesses().back(), read(engine(0x40), 0));
}

// The reading of register 0x44 that first has a valid size; kNever: the engine never answers.
constexpr uint32_t kNever = 0;

struct SizePollCase {
  const char* name;
  uint32_t validAtReading;
  uint32_t mb;
  size_t sizeReads;
};

// The size status is polled 100,000 times: a size in the last poll counts, one later does not.
const SizePollCase kSizePollCases[] = {
    {"ValidAtTheFirstPoll", 1, 8, 2},          {"ValidAtPoll99999", 99999, 8, 100000},
    {"ValidAtTheLastPoll", 100000, 8, 100001}, {"ValidOnePollTooLate", 100001, 0, 100000},
    {"NeverValid", kNever, 0, 100000},
};

class SizePoll : public EngineUma, public ::testing::WithParamInterface<SizePollCase> {};

TEST_P(SizePoll, EndsAtTheBoundWithoutASize) {
  const SizePollCase& c = GetParam();
  boot([&](sim::Board& b) { b.engine.neverAnswersSize = c.validAtReading == kNever; });
  if (c.validAtReading != kNever) {
    engineConfig().liveValue(sim::engine::SIZE_STATUS, [at = c.validAtReading, readings = 0u]() mutable {
      return ++readings >= at ? 0x80002000u : 0u;
    });
  }
  EXPECT_EQ(run([] { return GetUmaSize(); }), c.mb);
  // The polls, then the engine's status read once, then the size if there is one.
  EXPECT_EQ(configReads(engine(0x44)), c.sizeReads);
  EXPECT_EQ(configReads(engine(0x40)), 1u);
  std::vector<ConfigAccess> accesses = configAccesses();
  ASSERT_GE(accesses.size(), 2u);
  EXPECT_EQ(accesses[accesses.size() - (c.mb != 0 ? 2 : 1)], read(engine(0x40), 0));
  EXPECT_LT(machine().clock().now(), machine().board().virtualTimeLimitNs);
}

INSTANTIATE_TEST_SUITE_P(Cases, SizePoll, ::testing::ValuesIn(kSizePollCases),
                         [](const auto& info) { return std::string(info.param.name); });

//
// SendUmaInitDone.
//

struct MessageCase {
  const char* name;
  uint8_t initStatus;
  uint32_t message;
};

// Bit 28 always set; the status byte also in bits 31..24 and its low nibble in 3..0.
const MessageCase kMessageCases[] = {
    {"Status02", 0x02, 0x12000002},
    {"Status00", 0x00, 0x10000000},
    {"Status21", 0x21, 0x31000001},
    {"StatusFF", 0xFF, 0xFF00000F},
};

class InitDoneMessage : public EngineUma, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(InitDoneMessage, CarriesTheInitStatus) {
  boot();
  EXPECT_EQ(run([&] { return sendUmaInitDone(GetParam().initStatus, 0x7B0, 8); }), published::EFI_SUCCESS);
  ASSERT_TRUE(machine().engine().message());
  EXPECT_EQ(*machine().engine().message(), GetParam().message);
  // The message is OR-ed into register 0x60.
  auto accesses = configAccesses();
  auto at = std::find(accesses.begin(), accesses.end(), read(engine(0x60), 0));
  ASSERT_NE(at, accesses.end());
  EXPECT_EQ(*(at + 1), write(engine(0x60), GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Cases, InitDoneMessage, ::testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BaseCase {
  const char* name;
  uint32_t baseMb;
  uint32_t sizeMb;
  uint32_t baseRegister;     // 0xC4
  uint32_t controlRegister;  // 0xC0 once in place
};

// Base bits 31..0 in 0xC4, bits 35..32 in bits 11..8 of 0xC0.
const BaseCase kBaseCases[] = {
    {"BelowFourGiB", 0x07B0, 8, 0x7B000000, 0x001},
    {"FourGiB", 0x1000, 8, 0x00000000, 0x101},
    {"AboveFourGiB", 0x2345, 31, 0x34500000, 0x201},
    {"TopOfThe36BitSpace", 0xF800, 1, 0x80000000, 0xF01},
    {"MibBitsAbove15AreDropped", 0x1F800, 1, 0x80000000, 0xF01},
};

class UmaRegion : public EngineUma, public ::testing::WithParamInterface<BaseCase> {};

TEST_P(UmaRegion, IsProgrammedBeforeTheMessage) {
  const BaseCase& c = GetParam();
  boot();
  // Bits of the control register that the module does not own stay as they were.
  const uint32_t kept = 0x000000F0;
  engineConfig().set(sim::engine::UMA_CONTROL, kept);
  EXPECT_EQ(run([&] { return sendUmaInitDone(0, c.baseMb, c.sizeMb); }), published::EFI_SUCCESS);
  EXPECT_EQ(engineConfig().get(sim::engine::UMA_BASE), c.baseRegister);
  EXPECT_EQ(engineConfig().get(sim::engine::UMA_CONTROL), c.controlRegister | kept);
  EXPECT_EQ(engineConfig().get(sim::engine::UMA_SIZE), c.sizeMb << 20);
  // BARs and command, base, base bits 35..32 OR-ed in, size, in place OR-ed in; the
  // status read, the message OR-ed in; after the first stall the size status, then
  // the status again after one wait of 1 ms (the engine answers 2 ms after the message).
  const uint32_t highBase = kept | (c.controlRegister & 0xF00);
  std::vector<ConfigAccess> expected = {write(engine(0x10), 0xCE000000),
                                        write(engine(0x14), 0xCE100000),
                                        write(engine(0x04), 0x00000106),
                                        write(engine(0xC4), c.baseRegister),
                                        read(engine(0xC0), kept),
                                        write(engine(0xC0), highBase),
                                        write(engine(0xC8), c.sizeMb << 20),
                                        read(engine(0xC0), highBase),
                                        write(engine(0xC0), highBase | 1),
                                        read(engine(0x40), 0),
                                        read(engine(0x60), 0),
                                        write(engine(0x60), 0x10000000),
                                        read(engine(0x44), 0),
                                        read(engine(0x40), 0x10000000)};
  EXPECT_EQ(configAccesses(), expected);
  EXPECT_EQ(windowAccesses(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UmaRegion, ::testing::ValuesIn(kBaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineUma, SizeZeroIsUnsupportedAfterTheBarsAndCommandAreWritten) {
  boot();
  EXPECT_EQ(run([&] { return sendUmaInitDone(0, 0x7B0, 0); }), published::EFI_UNSUPPORTED);
  // Only BARs and command; no UMA register and no message.
  std::vector<ConfigAccess> expected = {write(engine(0x10), 0xCE000000), write(engine(0x14), 0xCE100000),
                                        write(engine(0x04), 0x00000106)};
  EXPECT_EQ(engineWrites(), expected);
  EXPECT_FALSE(machine().engine().message());
}

TEST_F(EngineUma, AFailureAfterTheMessageIsUnsupportedWithNoAction) {
  boot([](sim::Board& b) {
    b.engine.failsAfterMessage = true;
    b.engine.requestedAction = 2;
  });
  EXPECT_EQ(run([&] { return sendUmaInitDone(0, 0x7B0, 8); }), published::EFI_UNSUPPORTED);
  EXPECT_TRUE(machine().engine().message());
  // The failure is seen after the 1100 us stall; no reset is asked for.
  EXPECT_TRUE(resetPortAccesses().empty());
  auto accesses = configAccesses();
  EXPECT_EQ(accesses.back(), read(engine(0x44), 0x40000000));
}

TEST_F(EngineUma, WaitsInStepsOfOneMillisecondForTheAnswer) {
  boot([](sim::Board& b) { b.engine.answerAfterNs = 5'500'000; });
  EXPECT_EQ(run([&] { return sendUmaInitDone(0, 0x7B0, 8); }), published::EFI_SUCCESS);
  // 1100 us, then 1000 us per wait until the answer after 5.5 ms: five waits.
  auto stalls = accessesSinceMark(sim::Space::Service);
  std::erase_if(stalls, [](const sim::TraceEntry& e) { return std::strcmp(e.name, "Stall") != 0; });
  ASSERT_EQ(stalls.size(), 6u);
  EXPECT_EQ(stalls[0].detail, "1100 us");
  for (size_t i = 1; i < stalls.size(); i++) {
    EXPECT_EQ(stalls[i].detail, "1000 us");
  }
}

TEST_F(EngineUma, OnlyBit28OfTheStatusIsTheAnswer) {
  boot();
  // The first reading has bit 29 set but not bit 28: not an answer yet, so one wait
  // follows before the answer is read.
  engineConfig().liveValue(sim::engine::ENGINE_TO_HOST,
                           [readings = 0]() mutable { return readings++ == 0 ? 0x20000000u : sim::engine::kAnswered; });
  EXPECT_EQ(run([&] { return sendUmaInitDone(0, 0x7B0, 8); }), published::EFI_SUCCESS);
  auto stalls = serviceCallsSinceMark("Stall");
  ASSERT_EQ(stalls.size(), 2u);
  EXPECT_EQ(stalls[1].detail, "1000 us");
  EXPECT_EQ(configReads(engine(0x40)), 2u);
}

struct AnswerCase {
  const char* name;
  uint32_t answeredAtReading;  // of register 0x40, the one before the message first; kNever
  EFI_STATUS status;
  size_t stalls;
};

// After the first stall the answer is awaited in 5,000 waits of 1 ms: an answer read
// after the last wait counts, one a wait later does not.
const AnswerCase kAnswerCases[] = {
    {"AnsweredBeforeTheMessage", 1, published::EFI_SUCCESS, 1},
    {"AnsweredAfterTheFirstWait", 2, published::EFI_SUCCESS, 2},
    {"AnsweredAfterWait4999", 5000, published::EFI_SUCCESS, 5000},
    {"AnsweredAfterTheLastWait", 5001, published::EFI_SUCCESS, 5001},
    {"AnsweredOneWaitTooLate", 5002, published::EFI_UNSUPPORTED, 5001},
    {"NeverAnswered", kNever, published::EFI_UNSUPPORTED, 5001},
};

class AnswerWait : public EngineUma, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerWait, EndsAtTheAnswerOrUnsupportedAtTheBound) {
  const AnswerCase& c = GetParam();
  boot([&](sim::Board& b) { b.engine.neverAnswersMessage = c.answeredAtReading == kNever; });
  if (c.answeredAtReading != kNever) {
    engineConfig().liveValue(sim::engine::ENGINE_TO_HOST, [at = c.answeredAtReading, readings = 0u]() mutable {
      return ++readings >= at ? sim::engine::kAnswered : 0u;
    });
  }
  EXPECT_EQ(run([&] { return sendUmaInitDone(0, 0x7B0, 8); }), c.status);
  // The first stall of 1100 us, then one of 1000 us before each further reading of the status.
  std::vector<sim::TraceEntry> stalls = serviceCallsSinceMark("Stall");
  ASSERT_EQ(stalls.size(), c.stalls);
  EXPECT_EQ(stalls[0].detail, "1100 us");
  for (size_t i = 1; i < stalls.size(); i++) {
    ASSERT_EQ(stalls[i].detail, "1000 us") << i;
  }
  EXPECT_EQ(configReads(engine(0x40)), c.stalls);
  // An answer of action 0 is nothing to do; no reset either way.
  EXPECT_TRUE(resetPortAccesses().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerWait, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineUma, WithoutTheStallServiceTheDelayServiceWaitsAsLong) {
  boot([](sim::Board& b) { b.stallPpi = false; });
  EXPECT_EQ(run([&] { return sendUmaInitDone(0, 0x7B0, 8); }), published::EFI_SUCCESS);
  // No stall call, yet the answer after 2 ms has been waited for: 1100 us, then one
  // wait of 1000 us, so the status is read before the first wait and after it only.
  EXPECT_EQ(serviceCallsSinceMark("Stall").size(), 0u);
  EXPECT_GE(machine().clock().now(), 2'000'000u);
  EXPECT_EQ(configReads(engine(0x40)), 2u);
}

struct ActionCase {
  const char* name;
  uint8_t action;
  std::optional<uint8_t> resetByte;  // written to 0xCF9; none for no action
  const char* reset = "";            // the reset the platform performs
};

// 1 CPU reset, 2 full reset, 6 global then full reset; the others are nothing to do.
// The port held 0xFB: bits 3..1 are cleared first, bits 7..4 and 0 are kept.
const ActionCase kActionCases[] = {
    {"Action0", 0, std::nullopt},
    {"Action1CpuReset", 1, 0xF7, "system reset through port 0xCF9"},
    {"Action2FullReset", 2, 0xFF, "full reset through port 0xCF9"},
    {"Action3", 3, std::nullopt},
    {"Action4", 4, std::nullopt},
    {"Action5", 5, std::nullopt},
    {"Action6GlobalReset", 6, 0xFF, "global reset through port 0xCF9"},
    {"Action7", 7, std::nullopt},
};

class EngineAction : public EngineUma, public ::testing::WithParamInterface<ActionCase> {
 protected:
  static constexpr uint16_t kGlobalResetPort = 0x560;
  void SetUp() override {
    boot([](sim::Board& b) { b.engine.requestedAction = GetParam().action; });
    // The reset kind bits that were set before are cleared first; the others stay.
    machine().chipset().resetControl().set(0, 0xFB);
    // The second I/O block at 0x500, enabled by bit 1 of its base register; bit 0 is
    // another flag. Both are cleared to find the block.
    machine().context().mmioWrite(0xE00F8048, 2, 0x0503);
    machine().chipset().secondIo().set(0x60, 0x00000001);
    mark();
  }
};

TEST_P(EngineAction, ResetsForActions126AndOtherwiseSucceedsWithoutPortAccess) {
  const ActionCase& c = GetParam();
  if (!c.resetByte) {
    EXPECT_EQ(run([&] { return sendUmaInitDone(0, 0x7B0, 8); }), published::EFI_SUCCESS);
    EXPECT_TRUE(resetPortAccesses().empty());
    // Called on its own, the action touches no port at all.
    mark();
    EXPECT_EQ(run([&] { return PerformEngineAction(machine().pei().services(), c.action); }), published::EFI_SUCCESS);
    EXPECT_TRUE(accessesSinceMark(sim::Space::Io).empty());
    return;
  }
  auto stop = runUntilStop([&] { sendUmaInitDone(0, 0x7B0, 8); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->outcome, sim::Outcome::Reset);
  // Bit 30 at the second I/O base + 0x60 makes the full reset a global one.
  EXPECT_EQ(stop->detail, c.reset);
  // The reset port is read, its kind bits cleared, the new kind written: the reset.
  auto port = resetPortAccesses();
  ASSERT_EQ(port.size(), 2u);
  EXPECT_FALSE(port[0].write);
  EXPECT_EQ(port[0].width, 1);
  EXPECT_TRUE(port[1].write);
  EXPECT_EQ(port[1].width, 1);
  EXPECT_EQ(port[1].value, *c.resetByte);
  // A global reset first sets bit 30 of the register at the second I/O base + 0x60.
  if (c.action == 6) {
    EXPECT_EQ(machine().chipset().secondIo().get(0x60), 0x40000001u);
    EXPECT_TRUE(inOrder({ioRead(kResetControl, 1), ioRead(kConfigData, 4), ioRead(kGlobalResetPort, 4),
                         ioWrite(kGlobalResetPort, 0x40000001, 4), ioWrite(kResetControl, 0xFF, 1)}));
    EXPECT_EQ(configReads(kChipsetIoBase), 1u);
  } else {
    EXPECT_EQ(machine().chipset().secondIo().get(0x60), 0x00000001u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineAction, ::testing::ValuesIn(kActionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineUma, AGlobalResetKeepsBit2OfTheSecondIoBaseAsAddress) {
  // Only the two flag bits are cleared: with bit 2 of the base register set the port
  // is 0x564, where the block the chipset decodes at 0x500 holds no register.
  boot([](sim::Board& b) {
    b.engine.requestedAction = 6;
    b.strict = false;
  });
  machine().context().mmioWrite(0xE00F8048, 2, 0x0507);
  mark();
  auto stop = runUntilStop([&] { sendUmaInitDone(0, 0x7B0, 8); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->outcome, sim::Outcome::Reset);
  EXPECT_TRUE(inOrder(
      {ioRead(kConfigData, 4), ioRead(0x564, 4), ioWrite(0x564, 0xFFFFFFFF, 4), ioWrite(kResetControl, 0x0E, 1)}));
  EXPECT_EQ(machine().chipset().secondIo().get(0x60), 0u);
}

}  // namespace
