#include <algorithm>
#include <cstring>

#include "EngineUma.h"
#include "bus/PciSpace.h"
#include "context/Context.h"
#include "devices/PciFunctions.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

constexpr uint16_t kConfigAddress = 0xCF8;
constexpr uint16_t kConfigData = 0xCFC;
// What another user of the port pair left in CONFIG_ADDRESS.
constexpr uint32_t kOtherUsersAddress = 0x8000F808;

// Root port 0:28.1's bus-number register, a plain read-write dword.
constexpr uint32_t kRootPort1Bus = (28u << 15) | (1u << 12) | 0x18;
constexpr uint32_t kRootPort1BusForm = 0x8000E118;

class LegacyPci : public BenchTest {
 protected:
  void bootWith(bool interruptsEnabled) {
    boot([&](sim::Board& b) { b.interruptsEnabled = interruptsEnabled; });
    machine().context().ioWrite(kConfigAddress, 4, kOtherUsersAddress);
    machine().pciFunctions().rootPort(1).set(sim::kRootPortBusNumbers, 0x00000A00);
    mark();
  }

  // Position in the trace since the mark of the first and last entry that matches.
  std::pair<ptrdiff_t, ptrdiff_t> span(const std::function<bool(const sim::TraceEntry&)>& match) {
    const std::vector<sim::TraceEntry> entries = accessesSinceMark();
    std::vector<ptrdiff_t> found;
    for (size_t i = 0; i < entries.size(); i++) {
      if (match(entries[i])) {
        found.push_back(static_cast<ptrdiff_t>(i));
      }
    }
    if (found.empty()) {
      return {-1, -1};
    }
    return {found.front(), found.back()};
  }

  std::pair<ptrdiff_t, ptrdiff_t> instructions(const char* name) {
    return span([&](const sim::TraceEntry& e) {
      return e.space == sim::Space::Instruction && e.name != nullptr && std::strcmp(e.name, name) == 0;
    });
  }
};

struct FormCase {
  const char* name;
  uint32_t address;
  uint32_t form;
};

// Bus, device and function move down by four bits; register bits 11..8 and 1..0 are
// dropped; the enable bit is set.
const FormCase kFormCases[] = {
    {"EngineSizeStatus", (26u << 15) | 0x44, 0x8000D044},
    {"ChipsetPmBase", (31u << 15) | 0x44, 0x8000F844},
    {"RootPort3", (28u << 15) | (3u << 12) | 0x18, 0x8000E318},
    {"Bus1Device2Function3", (1u << 20) | (2u << 15) | (3u << 12) | 0x44, 0x80011344},
    {"ExtendedRegisterBitsDropped", (1u << 20) | (2u << 15) | (3u << 12) | 0x345, 0x80011344},
    {"ExtendedRegisterBit8NotInTheFunction", (1u << 20) | (2u << 15) | (2u << 12) | 0x144, 0x80011244},
    {"LowRegisterBitsDropped", (26u << 15) | 0x47, 0x8000D044},
    {"Bus255", (255u << 20) | (31u << 15) | (7u << 12) | 0xFC, 0x80FFFFFC},
};

class ConfigAddressForm : public LegacyPci, public ::testing::WithParamInterface<FormCase> {};

TEST_P(ConfigAddressForm, IsWrittenToConfigAddressBeforeTheDataAccess) {
  const FormCase& c = GetParam();
  bootWith(false);
  run([&] { return LegacyPciRead32(c.address); });
  // Save, select, access, restore: exactly four port accesses.
  std::vector<sim::TraceEntry> io = accessesSinceMark(sim::Space::Io);
  ASSERT_EQ(io.size(), 4u);
  EXPECT_TRUE(inOrder({ioRead(kConfigAddress, 4), ioWrite(kConfigAddress, c.form, 4), ioRead(kConfigData, 4),
                       ioWrite(kConfigAddress, kOtherUsersAddress, 4)}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigAddressForm, ::testing::ValuesIn(kFormCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct HelperCase {
  const char* name;
  std::function<uint32_t()> call;
  uint32_t result;
  uint32_t registerAfter;
  std::vector<Access> dataAccesses;
};

const HelperCase kHelperCases[] = {
    {"Read", [] { return LegacyPciRead32(kRootPort1Bus); }, 0x00000A00, 0x00000A00, {ioRead(kConfigData, 4)}},
    {"Write",
     [] { return LegacyPciWrite32(kRootPort1Bus, 0x00020200); },
     0x00020200,
     0x00020200,
     {ioWrite(kConfigData, 0x00020200, 4)}},
    {"Or",
     [] { return LegacyPciOr32(kRootPort1Bus, 0x00020200); },
     0x00020A00,
     0x00020A00,
     {ioRead(kConfigData, 4), ioWrite(kConfigData, 0x00020A00, 4)}},
};

struct InterruptCase {
  const char* name;
  bool enabled;
};
const InterruptCase kInterruptCases[] = {{"InterruptsEnabled", true}, {"InterruptsDisabled", false}};

class LegacyPciHelper : public LegacyPci,
                        public ::testing::WithParamInterface<std::tuple<HelperCase, InterruptCase>> {};

TEST_P(LegacyPciHelper, ReachesTheRegisterWithInterruptsMaskedAndRestoresPortAndFlag) {
  const auto& [c, interrupts] = GetParam();
  bootWith(interrupts.enabled);
  EXPECT_EQ(run(c.call), c.result);
  // The register changes as the helper says, reached through the port pair only.
  EXPECT_EQ(machine().pciFunctions().rootPort(1).get(sim::kRootPortBusNumbers), c.registerAfter);
  EXPECT_TRUE(accessesSinceMark(sim::Space::Mmio).empty());

  // The data accesses lie between the selection and the restore of CONFIG_ADDRESS.
  std::vector<Access> expected = {ioRead(kConfigAddress, 4), ioWrite(kConfigAddress, kRootPort1BusForm, 4)};
  expected.insert(expected.end(), c.dataAccesses.begin(), c.dataAccesses.end());
  expected.push_back(ioWrite(kConfigAddress, kOtherUsersAddress, 4));
  EXPECT_TRUE(inOrder(expected));
  EXPECT_EQ(accessesSinceMark(sim::Space::Io).size(), expected.size());
  // Another user's CONFIG_ADDRESS is back in place.
  EXPECT_EQ(machine().context().pci().configAddress(), kOtherUsersAddress);

  // Interrupts are masked before the first port access and unmasked only after the
  // last one, and only when they were enabled before the call.
  auto ports = span([](const sim::TraceEntry& e) { return e.space == sim::Space::Io; });
  auto cli = instructions("CLI");
  auto sti = instructions("STI");
  ASSERT_GE(cli.first, 0);
  EXPECT_LT(cli.second, ports.first);
  if (interrupts.enabled) {
    ASSERT_GE(sti.first, 0);
    EXPECT_GT(sti.first, ports.second);
  } else {
    EXPECT_EQ(sti.first, -1);
  }
  EXPECT_EQ((machine().cpu().eflags & 0x200u) != 0, interrupts.enabled);
}

INSTANTIATE_TEST_SUITE_P(Cases, LegacyPciHelper,
                         ::testing::Combine(::testing::ValuesIn(kHelperCases), ::testing::ValuesIn(kInterruptCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
