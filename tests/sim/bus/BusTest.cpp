#include "I2c.h"
#include "PeiSupport.h"
#include "context/Context.h"
#include "devices/Chipset.h"
#include "hw/Primitives.h"
#include "hw/RegisterAccess.h"
#include "pi/PublishedValues.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

class Bus : public BenchTest {};

constexpr uint32_t kLpcSpiBar = PciAddress(0, 31, 0, 0x54);

// CONFIG_ADDRESS for a dword register: enable bit, bus, device, function, register.
constexpr uint32_t configAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
  return 0x80000000u | (bus << 16) | (device << 11) | (function << 8) | (reg & 0xFC);
}

TEST_F(Bus, AccessesAppearInTheTraceInOrderWithWidthValueAndRegisterName) {
  boot();
  run([] {
    MmioWrite32(0xFED0C210, 0x11111111);
    IoWrite16(0x402, 0x0120);
    MmioWrite32(0xFED0C200, 0x22222222);
    return IoRead16(0x402);
  });
  EXPECT_TRUE(inOrder({mmioWrite(0xFED0C210, 0x11111111, 4),
                       ioWrite(0x402, 0x0120, 2),
                       mmioWrite(0xFED0C200, 0x22222222, 4),
                       {sim::Space::Io, false, 0x402, 0x0120, 2}}));
  EXPECT_STREQ(accessesSinceMark(sim::Space::Io).front().name, "ACPI.PM1_EN");
  // The order check is real: swapped expectations fail.
  EXPECT_FALSE(inOrder({mmioWrite(0xFED0C200, 0x22222222, 4), mmioWrite(0xFED0C210, 0x11111111, 4)}));
}

TEST_F(Bus, ConfigurationSpaceIsOneSpaceThroughTheWindowAndThePortPair) {
  boot();
  run([] {
    // Written through the memory-mapped window, read through 0xCF8/0xCFC.
    PciWrite32(kLpcSpiBar, 0xFED01402);
    IoWrite32(0xCF8, configAddress(0, 31, 0, 0x54));
    EXPECT_EQ(IoRead32(0xCFC), 0xFED01402u);
    // A byte of the same register through the data port at its byte offset.
    EXPECT_EQ(IoRead8(0xCFD), 0x14u);
    // Written through the ports, read through the window.
    IoWrite32(0xCFC, 0xFED01002);
    EXPECT_EQ(PciRead32(kLpcSpiBar), 0xFED01002u);
    return 0;
  });
  // Both mechanisms are traced with the configuration register they reached.
  for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Io)) {
    if (e.address >= 0xCFC) {
      EXPECT_EQ(e.pci, kLpcSpiBar + (e.address - 0xCFC));
    }
  }
}

TEST_F(Bus, ConfigAddressHoldsWhatWasWrittenAndTheWindowLeavesItAlone) {
  boot();
  run([] {
    IoWrite32(0xCF8, 0x8000F840);
    PciRead32(kLpcSpiBar);
    // A helper that saves and restores CONFIG_ADDRESS gets back exactly its value.
    EXPECT_EQ(IoRead32(0xCF8), 0x8000F840u);
    // With the enable bit clear the data port reaches no register.
    IoWrite32(0xCF8, 0x0000F854);
    EXPECT_EQ(IoRead32(0xCFC), 0xFFFFFFFFu);
    return 0;
  });
}

TEST_F(Bus, AnAbsentFunctionReadsAllOnesThroughBothMechanisms) {
  boot();
  run([] {
    EXPECT_EQ(PciRead32(PciAddress(0, 25, 1, 0x00)), 0xFFFFFFFFu);
    EXPECT_EQ(PciRead16(PciAddress(0, 25, 1, 0x10)), 0xFFFFu);
    IoWrite32(0xCF8, configAddress(0, 25, 1, 0));
    EXPECT_EQ(IoRead32(0xCFC), 0xFFFFFFFFu);
    return 0;
  });
}

TEST_F(Bus, WriteOneToClearStatusBits) {
  boot([](sim::Board& b) { b.pm1Status = 0x8901; });
  run([] { return IoWrite16(0x400, 0x8001); });
  // Written ones clear, written zeros keep.
  EXPECT_EQ(machine().chipset().acpi().get(sim::acpi::PM1_STS), 0x0900u);
}

TEST_F(Bus, ABaseAddressRegisterMovesAndDisablesItsBlock) {
  boot();
  run([] {
    PciWrite16(PciAddress(0, 31, 0, 0x40), 0x0802);
    return IoWrite16(0x802, 0x0001);
  });
  EXPECT_EQ(machine().chipset().acpi().get(sim::acpi::PM1_EN), 0x0001u);
  // The old ports decode nothing once the block has moved.
  EXPECT_THROW(IoRead16(0x402), sim::BenchError);
  run([] { return PciWrite16(PciAddress(0, 31, 0, 0x40), 0x0800); });
  EXPECT_THROW(IoRead16(0x802), sim::BenchError);
}

TEST_F(Bus, AnUndecodedAccessStopsAStrictBenchAndReadsAllOnesOtherwise) {
  boot();
  EXPECT_THROW(MmioRead32(0xFED40000), sim::BenchError);
  EXPECT_THROW(IoWrite8(0x80, 0x55), sim::BenchError);

  boot([](sim::Board& b) { b.strict = false; });
  EXPECT_EQ(run([] { return MmioRead32(0xFED40000); }), 0xFFFFFFFFu);
  run([] { return IoWrite8(0x80, 0x55); });
  EXPECT_EQ(machine().context().undecodedAccesses(), 2u);
  EXPECT_STREQ(accessesSinceMark(sim::Space::Io).back().name, "(undecoded)");
}

// The read hook (the device-response fuzzer's) answers instead of the device, on bus
// reads through both configuration mechanisms and on the bytes an I2C device sends; the
// trace shows what the module got.
TEST_F(Bus, TheReadResponseHookAnswersInsteadOfTheDevice) {
  boot();
  constexpr uint32_t kAnswer = 0xA5;
  machine().context().setReadResponseHook([](const sim::DeviceRead& read, uint32_t value) {
    return read.pci == kLpcSpiBar || read.space == sim::Space::I2c ? kAnswer : value;
  });
  uint8_t byte = 0;
  EXPECT_EQ(run([&] {
              EXPECT_EQ(PciRead32(kLpcSpiBar), kAnswer);
              IoWrite32(0xCF8, configAddress(0, 31, 0, 0x54));
              EXPECT_EQ(IoRead32(0xCFC), kAnswer);
              return I2cReadByte(0, 0x23, 0x0D, &byte);
            }),
            published::EFI_SUCCESS);
  EXPECT_EQ(byte, kAnswer);
  EXPECT_TRUE(inOrder(
      {{sim::Space::Mmio, false, 0xE0000000 + kLpcSpiBar, kAnswer, 4}, {sim::Space::Io, false, 0xCFC, kAnswer, 4}}));
  EXPECT_EQ(accessesSinceMark(sim::Space::I2c).back().value, kAnswer);
}

TEST_F(Bus, PmTimerCountsAt3579545HzIn24Bits) {
  boot();
  uint32_t first = run([] { return IoRead32(0x408); });
  machine().spend(10'000'000);  // 10 ms
  uint32_t second = run([] { return IoRead32(0x408); });
  // 10 ms is 35795 ticks, plus the read's own cost.
  EXPECT_NEAR(static_cast<double>(second - first), 35795.0 + 2.0, 2.0);
  // After about 4.69 s the counter wraps and stays within 24 bits.
  machine().spend(4'700'000'000ull);
  EXPECT_LT(run([] { return IoRead32(0x408); }), 0x1000000u);
}

TEST_F(Bus, SleepEnableWithS5PowersOffAtThatWrite) {
  boot();
  std::optional<sim::BootStop> stop = runUntilStop([] {
    IoWrite32(0x404, 0x00003C00);
    HaltForever();
  });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->outcome, sim::Outcome::PowerOff);
  // The write that powered the board off is the last access in the trace.
  EXPECT_TRUE(inOrder({ioWrite(0x404, 0x3C00, 4)}));
  EXPECT_STREQ(accessesSinceMark(sim::Space::Io).back().name, "ACPI.PM1_CNT");
  // Anything but parking the processor after it is the module's fault.
  for (auto wentOn : {+[] { IoRead16(0x400); }, +[] { ReadTsc(); }}) {
    boot();
    IoWrite32(0x404, 0x00003C00);
    EXPECT_THROW(wentOn(), sim::BenchError);
  }
  // Without SLP_EN the sleep type is only stored.
  boot();
  run([] { return IoWrite32(0x404, 0x00001C00); });
  EXPECT_EQ(machine().chipset().acpi().get(sim::acpi::PM1_CNT), 0x1C00u);
}

TEST_F(Bus, AWaitThatNeverEndsIsStoppedByTheVirtualTimeBound) {
  boot([](sim::Board& b) { b.virtualTimeLimitNs = 2'000'000; });
  std::optional<sim::BootStop> stop = runUntilStop([] {
    while (IoRead16(0x400) != 0xFFFF) {
      CpuPause();
    }
  });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->outcome, sim::Outcome::Hang);
  EXPECT_GE(machine().clock().now(), 2'000'000u);
}

TEST_F(Bus, SpinInstructionsFoldIntoOneTraceEntry) {
  boot();
  run([] {
    for (int i = 0; i < 1000; i++) {
      ReadTsc();
      CpuPause();
    }
    return 0;
  });
  std::vector<sim::TraceEntry> spins = accessesSinceMark(sim::Space::Instruction);
  ASSERT_EQ(spins.size(), 1u);
  EXPECT_EQ(spins[0].repeat, 1999u);
}

TEST_F(Bus, ProcessorStateIsTheBoardsAndUnknownMsrsFault) {
  boot([](sim::Board& b) { b.interruptsEnabled = true; });
  EXPECT_TRUE(run([] { return GetInterruptState(); }));
  run([] { return SaveAndDisableInterrupts(); });
  EXPECT_EQ(machine().cpu().eflags & 0x200, 0u);
  EXPECT_EQ(run([] { return ReadMsr(0x2FF); }), 0xC06u);
  // An MSR the processor does not have raises #GP on hardware: the bench stops.
  EXPECT_THROW(ReadMsr(0x123), sim::BenchError);
  // The TSC runs at the board's frequency from the virtual clock.
  uint64_t before = run([] { return ReadTsc(); });
  machine().spend(1'000'000);
  EXPECT_NEAR(static_cast<double>(run([] { return ReadTsc(); }) - before), 1'600'000.0, 100.0);
}

TEST_F(Bus, PhysicalAddressesReachRamFlashAndTheMemoryBelowItAndNothingElse) {
  boot();
  uint8_t* top = static_cast<uint8_t*>(run([] { return PhysicalAddressToPointer(0xFFFFFFFF); }));
  EXPECT_EQ(top, machine().memory().flash().data() + machine().memory().flash().size() - 1);
  EXPECT_EQ(run([] { return PhysicalAddressToPointer(0x10010000); }), reinterpret_cast<void*>(0x10010000));
  EXPECT_THROW(PhysicalAddressToPointer(0x00100000), sim::BenchError);
  // From 0xFE000000 up to the flash: memory, each address its own byte.
  for (uint32_t address : {0xFE000000u, 0xFE9F0010u, 0xFFCFFFFFu}) {
    auto* byte = static_cast<uint8_t*>(run([&] { return PhysicalAddressToPointer(address); }));
    EXPECT_EQ(machine().memory().physicalOf(byte), address);
    EXPECT_EQ(*byte, 0);
    *byte = 0x5A;
  }
  EXPECT_THROW(PhysicalAddressToPointer(0xFDFFFFFF), sim::BenchError);
  // The next boot finds it empty again.
  boot();
  EXPECT_EQ(*static_cast<uint8_t*>(run([] { return PhysicalAddressToPointer(0xFE9F0010); })), 0);
}

// The earlier stage's GDT lies where GDTR points, in flash or below it; one that would
// run past 4 GiB is refused before the boot.
TEST_F(Bus, TheBoardsGdtIsWhereGdtrPointsAndNeverRunsPast4GiB) {
  for (uint32_t base : {0xFE000000u, 0xFFCFFFE0u, 0xFFFFFFC0u}) {
    SCOPED_TRACE(testing::Message() << std::hex << base);
    std::vector<uint8_t> gdt(64);
    for (size_t i = 0; i < gdt.size(); i++) {
      gdt[i] = static_cast<uint8_t>(0xA0 + i);
    }
    boot([&](sim::Board& b) {
      b.gdtr = {0x3F, base};
      b.gdt = gdt;
    });
    // Byte by byte: across the start of the flash they lie in two places on the host.
    for (uint32_t i = 0; i < 64; i++) {
      ASSERT_EQ(*static_cast<const uint8_t*>(run([&] { return PhysicalAddressToPointer(base + i); })), gdt[i])
          << "byte " << i;
    }
  }
  sim::Board past = sim::defaultBoard();
  past.gdtr = {0x3F, 0xFFFFFFF0};
  EXPECT_THROW(sim::Machine machine(past), sim::BenchError);
}

}  // namespace
