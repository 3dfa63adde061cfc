#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devices/Flash.h"
#include "hw/Primitives.h"
#include "pi/PublishedValues.h"
#include "postmem/PostMemory.h"
#include "postmem/PostMemoryFixture.h"

namespace {

using namespace postmem_test;
using bench_test::ioWrite;
using bench_test::mmioWrite;
using Digest = sim::FlashBoard::Digest;

constexpr uint32_t kSearchStart = 0xFFFE0058;
// Where the driver queues the bytes for the indicator's bus.
constexpr uint32_t kIndicatorDataCommand = sim::i2c::homeAddress(kIndicatorBus + 1) + sim::i2c::DATA_COMMAND;

// The failure pattern, and the one-time set-up before it.
const std::vector<IndicatorWrite> kSetUp = {{0x04, 0x01}, {0x01, 0xFF}};
const std::vector<IndicatorWrite> kPattern = {{0x20, 0x09}, {0x22, 0x0F}, {0x23, 0x00}, {0x21, 0x00}};

std::vector<IndicatorWrite> operator+(std::vector<IndicatorWrite> first, const std::vector<IndicatorWrite>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

class DigestCheck : public PostMemoryTest {};

struct MarkerCase {
  const char* name;
  uint32_t markerOffset;
  uint32_t digestAt;
};

TEST_F(DigestCheck, TheDigestIsReadRightBehindTheMarkerWhereverItBegins) {
  const MarkerCase kCases[] = {
      {"first position", 0x000, 0xFFFE005C},
      {"odd address", 0x0A9, 0xFFFE0105},
      {"last position, ending past the area", 0x3FF, 0xFFFE045B},
  };
  for (const MarkerCase& c : kCases) {
    boot([&](sim::Board& b) { b.flash.markerOffset = c.markerOffset; });
    uint64_t expected = ~0ull;
    // Found at any byte; the address is the byte after the marker, the high half 0.
    EXPECT_EQ(run([&] { return FindDigestMarker(&expected); }), published::EFI_SUCCESS) << c.name;
    EXPECT_EQ(expected, c.digestAt) << c.name;
    // And the image checks out against the digest there.
    EXPECT_TRUE(run([] { return ImageDigestMatches(PhysicalAddressToPointer(kImageBase), kImageSize); })) << c.name;
  }
}

TEST_F(DigestCheck, WithoutAMarkerTheSearchAreaItselfIsTakenAsTheDigest) {
  // 0x400 positions are searched: a marker that begins one past the last is not found.
  const std::pair<const char*, bool> kCases[] = {{"no marker", false}, {"marker one past the last position", true}};
  for (const auto& [name, pastTheLast] : kCases) {
    boot([](sim::Board& b) { b.flash.digest = Digest::Missing; });
    if (pastTheLast) {
      const uint8_t marker[4] = {'$', 'S', 'H', '2'};
      sim::writeFlash(machine().memory(), kSearchStart + 0x400, marker);
    }
    uint64_t expected = ~0ull;
    EXPECT_EQ(run([&] { return FindDigestMarker(&expected); }), published::EFI_SUCCESS) << name;
    EXPECT_EQ(expected, kSearchStart) << name;
    // What lies at the start of the area is no digest of the image.
    EXPECT_FALSE(run([] { return ImageDigestMatches(PhysicalAddressToPointer(kImageBase), kImageSize); })) << name;
  }
}

TEST_F(DigestCheck, TheIndicatorIsSetUpOnceAndShowsThePatternAtEveryCall) {
  boot();
  // The first call sets the device up, then writes the pattern; the second only the pattern.
  EXPECT_EQ(run([] { return SignalDigestFailure(); }), 0xF9u);
  EXPECT_EQ(indicatorWrites(), kSetUp + kPattern);
  mark();
  EXPECT_EQ(run([] { return SignalDigestFailure(); }), 0xF9u);
  EXPECT_EQ(indicatorWrites(), kPattern);
  // The device holds the values written.
  sim::I2cRegisterDevice& indicator = machine().i2c().registerDevice(kIndicatorBus, kIndicatorAddress);
  for (const IndicatorWrite& w : kSetUp + kPattern) {
    EXPECT_EQ(indicator.registers().get(w.reg), w.value) << hex(w.reg);
  }
}

TEST_F(DigestCheck, WithoutMemoryForTheDigestOrTheContextTheCheckFails) {
  for (uint32_t failing : {32u, 112u}) {
    boot([&](sim::Board& b) { b.serviceFaults.allocationSizeInBytes = failing; });
    // The image is good, but a check that cannot run does not pass.
    EXPECT_FALSE(run([] { return ImageDigestMatches(PhysicalAddressToPointer(kImageBase), kImageSize); }))
        << failing << "-byte allocation failing";
  }
}

struct CheckCase {
  const char* name;
  std::function<void(sim::Board&)> describe;
  bool resets;
};

TEST_F(DigestCheck, AFailedCheckSignalsMarksCmosAndResetsThePlatform) {
  const CheckCase kCases[] = {
      {"good digest", [](sim::Board&) {}, false},
      {"bad digest", [](sim::Board& b) { b.flash.digest = Digest::Bad; }, true},
      {"missing marker", [](sim::Board& b) { b.flash.digest = Digest::Missing; }, true},
      {"no memory for the digest", [](sim::Board& b) { b.serviceFaults.allocationSizeInBytes = 32; }, true},
      {"no memory for the context", [](sim::Board& b) { b.serviceFaults.allocationSizeInBytes = 112; }, true},
  };
  for (const CheckCase& c : kCases) {
    boot([&](sim::Board& b) {
      b.rtc.extendedCmos[kCmosImageState] = 0x5A;
      c.describe(b);
    });
    describeMemory(0);
    mark();
    EFI_BOOT_MODE normal = 0;
    std::optional<sim::BootStop> stop = runUntilStop([&] { PostMemoryInit(&normal); });
    if (!c.resets) {
      // A matching image: no signal, no CMOS mark, the hook returns.
      EXPECT_FALSE(stop) << c.name;
      EXPECT_TRUE(indicatorWrites().empty()) << c.name;
      EXPECT_FALSE(cmosWritten(kCmosImageState)) << c.name;
      continue;
    }
    // The signal, CMOS byte 0x17 = 0, then the full reset, which ends the boot there:
    // the last byte of the pattern (register 0x21, then 0x00 with STOP) is queued
    // before the CMOS write.
    ASSERT_TRUE(stop) << c.name;
    EXPECT_EQ(stop->outcome, sim::Outcome::Reset) << c.name;
    EXPECT_TRUE(inOrder({mmioWrite(kIndicatorDataCommand, 0x421, 2), mmioWrite(kIndicatorDataCommand, 0x200, 2),
                         ioWrite(0x72, kCmosImageState, 1), ioWrite(0x73, 0x00, 1), ioWrite(0xCF9, 0x0E, 1)}))
        << c.name;
    EXPECT_EQ(writesSinceMark(sim::Space::Io).back().address, 0xCF9u) << c.name;
    EXPECT_EQ(cmos(kCmosImageState), 0) << c.name;
    EXPECT_EQ(indicatorWrites(), kSetUp + kPattern) << c.name;
  }
}

}  // namespace
