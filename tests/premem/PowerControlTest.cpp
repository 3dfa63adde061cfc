#include <cstring>
#include <string>
#include <vector>

#include "PeiSupport.h"
#include "PowerControl.h"
#include "devices/Chipset.h"
#include "devices/Rtc.h"
#include "pei/PeiFoundation.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

constexpr uint16_t kResetControl = 0xCF9;

class PowerControl : public BenchTest {
 protected:
  // The I/O writes since the mark as (port, value, width).
  std::vector<Access> ioWrites() const {
    std::vector<Access> writes;
    for (const sim::TraceEntry& e : writesSinceMark(sim::Space::Io)) {
      writes.push_back(ioWrite(e.address, e.value, e.width));
    }
    return writes;
  }

  size_t instructions(const char* name) const {
    size_t count = 0;
    for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Instruction)) {
      count += e.name != nullptr && std::strcmp(e.name, name) == 0;
    }
    return count;
  }
};

bool sameAccess(const Access& a, const Access& b) {
  return a.space == b.space && a.write == b.write && a.address == b.address && a.value == b.value && a.width == b.width;
}

TEST_F(PowerControl, PowerOffDisablesAndClearsEveryWakeSourceThenEntersS5) {
  boot([](sim::Board& b) { b.pm1Status = 0x8100; });
  machine().chipset().acpi().set(sim::acpi::GPE0_EN, 0xFFFFFFFF);
  machine().chipset().acpi().set(sim::acpi::GPE0_STS, 0x00010004);
  machine().chipset().acpi().set(sim::acpi::ALT_EN, 0x00000010);
  // Its callers park the processor after it.
  auto stop = runUntilStop([] {
    PowerOffToS5();
    HaltForever();
  });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->outcome, sim::Outcome::PowerOff);

  // The nine writes in this order, with these widths; the enable at 0x430 is written
  // back as a dword with bit 4 clear although it already reads clear.
  const std::vector<Access> expected = {
      ioWrite(0x428, 0x00000000, 4), ioWrite(0x420, 0xFFFFFFFF, 4), ioWrite(0x402, 0x0000, 2),
      ioWrite(0x400, 0xFFFF, 2),     ioWrite(0x430, 0x00000000, 4), ioWrite(0x434, 0xFFFFFFFF, 4),
      ioWrite(0x430, 0x00000000, 4), ioWrite(0x404, 0x00001C00, 4), ioWrite(0x404, 0x00003C00, 4)};
  std::vector<Access> writes = ioWrites();
  ASSERT_EQ(writes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_TRUE(sameAccess(writes[i], expected[i])) << "write " << i;
  }
  // The one read is the 16-bit enable word, between the status clear and its write-back.
  EXPECT_TRUE(inOrder({ioWrite(0x434, 0xFFFFFFFF, 4), ioRead(0x430, 2), ioWrite(0x430, 0, 4)}));
  // Every wake status is cleared and every enable off when the platform goes to S5.
  sim::RegisterBlock& acpi = machine().chipset().acpi();
  EXPECT_EQ(acpi.get(sim::acpi::GPE0_EN), 0u);
  EXPECT_EQ(acpi.get(sim::acpi::GPE0_STS), 0u);
  EXPECT_EQ(acpi.get(sim::acpi::PM1_STS), 0u);
  EXPECT_EQ(acpi.get(sim::acpi::PM1_CNT), 0x00001C00u);
}

TEST_F(PowerControl, PlatformResetSelectsASystemResetThenStartsItAndNeverReturns) {
  boot();
  bool returned = false;
  auto stop = runUntilStop([&] {
    PlatformResetSystem(machine().pei().services());
    returned = true;
  });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->outcome, sim::Outcome::Reset);
  EXPECT_FALSE(returned);
  // 0x02 selects the system reset, 0x06 starts it; the port is not read.
  std::vector<Access> writes = ioWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(sameAccess(writes[0], ioWrite(kResetControl, 0x02, 1)));
  EXPECT_TRUE(sameAccess(writes[1], ioWrite(kResetControl, 0x06, 1)));
  EXPECT_EQ(accessesSinceMark(sim::Space::Io).size(), 2u);
}

struct CmosCase {
  const char* name;
  bool interruptsEnabled;
};

const CmosCase kCmosCases[] = {{"InterruptsEnabled", true}, {"InterruptsDisabled", false}};

class ExtendedCmos : public PowerControl, public ::testing::WithParamInterface<CmosCase> {};

TEST_P(ExtendedCmos, WritesIndexThenValueWithInterruptsMaskedAndLeavesTheFlagAsItWas) {
  boot([](sim::Board& b) { b.interruptsEnabled = GetParam().interruptsEnabled; });
  run([] { return WriteExtendedCmos(0x2E, 0xA5), 0; });
  EXPECT_EQ(machine().rtc().extended().get(0x2E), 0xA5u);
  // Exactly two port accesses, index then value; the bank is never read.
  std::vector<sim::TraceEntry> io = accessesSinceMark(sim::Space::Io);
  ASSERT_EQ(io.size(), 2u);
  EXPECT_TRUE(inOrder({ioWrite(0x72, 0x2E, 1), ioWrite(0x73, 0xA5, 1)}));
  // Masked for the pair; unmasked afterwards only if they were enabled before: the
  // flags read, CLI, index, value, then STI or nothing.
  EXPECT_EQ(instructions("CLI"), 1u);
  EXPECT_EQ(instructions("STI"), GetParam().interruptsEnabled ? 1u : 0u);
  std::vector<std::string> order;
  for (const sim::TraceEntry& e : accessesSinceMark()) {
    if (e.space == sim::Space::Instruction && e.name != nullptr) {
      order.push_back(e.name);
    } else if (e.space == sim::Space::Io) {
      order.push_back(e.address == 0x72 ? "index" : e.address == 0x73 ? "value" : "other port");
    }
  }
  std::vector<std::string> expected = {"PUSHF", "CLI", "index", "value"};
  if (GetParam().interruptsEnabled) {
    expected.push_back("STI");
  }
  EXPECT_EQ(order, expected);
  EXPECT_EQ((machine().cpu().eflags & 0x200u) != 0, GetParam().interruptsEnabled);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtendedCmos, ::testing::ValuesIn(kCmosCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
