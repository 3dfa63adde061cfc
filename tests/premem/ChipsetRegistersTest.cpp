#include <algorithm>

#include "Chipset.h"
#include "context/Context.h"
#include "devices/Chipset.h"
#include "devices/MessageBus.h"
#include "support/BenchTest.h"
#include "support/Setup.h"

namespace {

using namespace bench_test;

constexpr uint32_t kControl = 0xE00000D0;
constexpr uint32_t kData = 0xE00000D4;
constexpr uint32_t kExtendedAddress = 0xE00000D8;

// The port-0xA0 registers in the order they are updated, with their enable byte and
// the value their bits 5..2 get.
struct PortA0Row {
  uint16_t enableByte;
  uint32_t reg;
  uint32_t field;
};

const PortA0Row kRows[] = {
    {0x156, 0x240, 1}, {0x161, 0x248, 4}, {0x162, 0x250, 2}, {0x15F, 0x258, 3}, {0x160, 0x260, 1},
    {0x163, 0x268, 4}, {0x157, 0x280, 1}, {0x158, 0x288, 3}, {0x159, 0x290, 4}, {0x15A, 0x298, 2},
    {0x15B, 0x2A0, 1}, {0x15C, 0x2A8, 3}, {0x15D, 0x2B0, 4}, {0x15E, 0x2B8, 2},
};

// Bits 21..20 and 5..2 cleared, the field put in 5..2, every other bit as read.
constexpr uint32_t updated(uint32_t read, uint32_t field) { return (read & ~0x0030003Cu) | (field << 2); }

// The legacy block's words, in the order written.
const std::pair<uint32_t, uint16_t> kLegacyWrites[] = {
    {0xFED0805C, 0x0213}, {0xFED0805A, 0x0007}, {0xFED08054, 0x0005}, {0xFED08050, 0x2301}, {0xFED0804C, 0x0006},
    {0xFED0804A, 0x0005}, {0xFED08048, 0x0004}, {0xFED08044, 0x0002}, {0xFED08042, 0x0001}, {0xFED08040, 0x0000},
};

class ChipsetRegisters : public BenchTest {
 protected:
  void bootWith(uint32_t portA0Value) {
    boot([&](sim::Board& b) {
      for (auto& [reg, value] : b.messageBus.portA0Registers) {
        value = portA0Value;
      }
    });
    // The legacy block is placed as the pre-memory hook leaves it.
    machine().context().mmioWrite(0xE00F8050, 4, 0xFED08002);
    mark();
  }

  static SETUP_CONFIG allEnabled(uint8_t updatesOff) {
    SETUP_CONFIG setup = setupConfig({{setup::kPortA0UpdatesOff, updatesOff}});
    for (const PortA0Row& row : kRows) {
      setup.Bytes[row.enableByte] = 1;
    }
    return setup;
  }

  std::vector<sim::TraceEntry> windowAccesses() const {
    std::vector<sim::TraceEntry> mmio = accessesSinceMark(sim::Space::Mmio);
    std::erase_if(mmio, [](const sim::TraceEntry& e) { return e.address < kControl || e.address > kExtendedAddress; });
    return mmio;
  }

  std::vector<sim::MessageBusTransaction> transactions() { return machine().messageBus().transactions(); }
};

// Any value of byte 0x151 but 0 suppresses the port-0xA0 updates.
class SuppressedUpdates : public ChipsetRegisters, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(SuppressedUpdates, LeaveTheWindowAloneAndTheLegacyWordsAreStillWritten) {
  bootWith(0x00300000);
  SETUP_CONFIG setup = allEnabled(GetParam());
  run([&] { return ProgramChipsetRegisters(&setup), 0; });
  // Byte 0x151 not 0: none of the fourteen registers is reached.
  EXPECT_TRUE(windowAccesses().empty());
  EXPECT_TRUE(transactions().empty());
  // Each legacy word is stored and read back, in this order, and nothing else.
  std::vector<Access> expected;
  for (auto [address, value] : kLegacyWrites) {
    expected.push_back(mmioWrite(address, value, 2));
    expected.push_back(mmioRead(address, 2));
  }
  EXPECT_TRUE(inOrder(expected));
  EXPECT_EQ(accessesSinceMark(sim::Space::Mmio).size(), 20u);
  for (auto [address, value] : kLegacyWrites) {
    EXPECT_EQ(machine().chipset().legacy().get(address - 0xFED08000), value);
  }
  // The words between are not written.
  for (uint32_t offset : {0x46u, 0x4Eu, 0x52u, 0x56u, 0x58u}) {
    EXPECT_EQ(machine().chipset().legacy().get(offset), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Byte151, SuppressedUpdates, ::testing::Values(1, 2, 0x80, 0xFF),
                         [](const auto& info) { return "Value" + std::to_string(info.param); });

class SingleEnable : public ChipsetRegisters, public ::testing::WithParamInterface<PortA0Row> {};

TEST_P(SingleEnable, UpdatesOnlyItsRegisterThroughSixWindowAccesses) {
  const PortA0Row& row = GetParam();
  bootWith(0x00300000);
  SETUP_CONFIG setup = setupConfig({{row.enableByte, 1}});
  run([&] { return ProgramChipsetRegisters(&setup), 0; });
  // One read and one write transaction, of this register only.
  ASSERT_EQ(transactions().size(), 2u);
  EXPECT_FALSE(transactions()[0].write);
  EXPECT_TRUE(transactions()[1].write);
  EXPECT_EQ(transactions()[1].port, 0xA0);
  EXPECT_EQ(transactions()[1].reg, row.reg);
  EXPECT_EQ(machine().messageBus().get(0xA0, row.reg), updated(0x00300000, row.field));
  // Extended address, read control, data, extended address, data, write control.
  uint32_t low = (row.reg & 0xFF) << 8;
  EXPECT_EQ(windowAccesses().size(), 6u);
  EXPECT_TRUE(inOrder({mmioWrite(kExtendedAddress, 0x200, 4), mmioWrite(kControl, 0x06A000F0 | low, 4),
                       mmioRead(kData, 4), mmioWrite(kExtendedAddress, 0x200, 4),
                       mmioWrite(kData, updated(0x00300000, row.field), 4), mmioWrite(kControl, 0x07A000F0 | low, 4)}));
}

INSTANTIATE_TEST_SUITE_P(Rows, SingleEnable, ::testing::ValuesIn(kRows), [](const auto& info) {
  char name[32];
  std::snprintf(name, sizeof name, "Byte%03XRegister%03X", info.param.enableByte, info.param.reg);
  return std::string(name);
});

TEST_F(ChipsetRegisters, OnlyTheValueOneEnablesARegister) {
  bootWith(0x00300000);
  SETUP_CONFIG setup = setupConfig({});
  uint8_t values[] = {2, 0xFF, 0x81, 0x11};
  for (size_t i = 0; i < std::size(kRows); i++) {
    setup.Bytes[kRows[i].enableByte] = values[i % std::size(values)];
  }
  run([&] { return ProgramChipsetRegisters(&setup), 0; });
  EXPECT_TRUE(windowAccesses().empty());
  EXPECT_TRUE(transactions().empty());
}

struct FullRunCase {
  const char* name;
  uint32_t read;
};

const FullRunCase kFullRunCases[] = {{"AllOnes", 0xFFFFFFFF}, {"AllZeros", 0x00000000}, {"Mixed", 0x5A3C96F0}};

class FullRun : public ChipsetRegisters, public ::testing::WithParamInterface<FullRunCase> {};

TEST_P(FullRun, UpdatesEveryRegisterInTableOrderKeepingTheOtherBits) {
  bootWith(GetParam().read);
  SETUP_CONFIG setup = allEnabled(0);
  run([&] { return ProgramChipsetRegisters(&setup), 0; });
  // Read then write of each register, in the order of the table, not of the bytes.
  std::vector<sim::MessageBusTransaction> seen = transactions();
  ASSERT_EQ(seen.size(), 2 * std::size(kRows));
  for (size_t i = 0; i < std::size(kRows); i++) {
    const sim::MessageBusTransaction& r = seen[2 * i];
    const sim::MessageBusTransaction& w = seen[2 * i + 1];
    EXPECT_EQ(r.reg, kRows[i].reg) << i;
    EXPECT_EQ(w.reg, kRows[i].reg) << i;
    EXPECT_EQ(r.opcode, 0x06) << i;
    EXPECT_EQ(w.opcode, 0x07) << i;
    EXPECT_EQ(w.value, updated(GetParam().read, kRows[i].field)) << std::hex << kRows[i].reg;
  }
  // 14 x 6 window accesses, and the 20 legacy-block accesses.
  EXPECT_EQ(windowAccesses().size(), 84u);
  EXPECT_EQ(accessesSinceMark(sim::Space::Mmio).size(), 84u + 20u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullRun, ::testing::ValuesIn(kFullRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
