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

// Bytes written into the search area after the board's own record, at an offset from its start.
struct FlashBytes {
  uint32_t offset;
  std::vector<uint8_t> bytes;
};

// The marker followed by a digest of all zeros, which no image has.
const std::vector<uint8_t> kMarkerAndZeroDigest = [] {
  std::vector<uint8_t> record = {'$', 'S', 'H', '2'};
  record.resize(4 + 32, 0);
  return record;
}();

struct MarkerCase {
  const char* name;
  uint32_t markerOffset;
  std::vector<FlashBytes> alsoInTheArea;
  uint32_t digestAt;
};

TEST_F(DigestCheck, TheDigestIsReadRightBehindTheMarkerWhereverItBegins) {
  const MarkerCase kCases[] = {
      {"first position", 0x000, {}, 0xFFFE005C},
      {"odd address", 0x0A9, {}, 0xFFFE0105},
      {"last position, ending past the area", 0x3FF, {}, 0xFFFE045B},
      // The search stops at the first marker.
      {"a second marker later, with another digest", 0x100, {{0x200, kMarkerAndZeroDigest}}, 0xFFFE015C},
      // All four bytes must match.
      {"the first three bytes of the marker before it", 0x100, {{0x010, {'$', 'S', 'H', '3'}}}, 0xFFFE015C},
      {"the last three bytes of the marker before it", 0x100, {{0x010, {'#', 'S', 'H', '2'}}}, 0xFFFE015C},
  };
  for (const MarkerCase& c : kCases) {
    boot([&](sim::Board& b) { b.flash.markerOffset = c.markerOffset; });
    for (const FlashBytes& extra : c.alsoInTheArea) {
      sim::writeFlash(machine().memory(), kSearchStart + extra.offset, extra.bytes);
    }
    uint64_t expected = ~0ull;
    // Found at any byte; the address is the byte after the marker, the high half 0.
    EXPECT_EQ(run([&] { return FindDigestMarker(&expected); }), published::EFI_SUCCESS) << c.name;
    EXPECT_EQ(expected, c.digestAt) << c.name;
    // And the image checks out against the digest there.
    EXPECT_TRUE(run([] { return ImageDigestMatches(PhysicalAddressToPointer(kImageBase), kImageSize); })) << c.name;
  }
}

TEST_F(DigestCheck, WithoutAMarkerTheSearchAreaItselfIsTakenAsTheDigest) {
  // 0x400 positions are searched: a marker that begins before the first or past the
  // last is not found.
  const std::pair<const char*, std::optional<uint32_t>> kCases[] = {
      {"no marker", std::nullopt},
      {"marker one before the first position", kSearchStart - 1},
      {"marker one past the last position", kSearchStart + 0x400},
      {"marker two past the last position", kSearchStart + 0x401},
  };
  for (const auto& [name, markerAt] : kCases) {
    boot([](sim::Board& b) { b.flash.digest = Digest::Missing; });
    if (markerAt) {
      const uint8_t marker[4] = {'$', 'S', 'H', '2'};
      sim::writeFlash(machine().memory(), *markerAt, marker);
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
  std::optional<uint32_t> flippedDigestByte = std::nullopt;  // of the board's good digest
};

TEST_F(DigestCheck, AFailedCheckSignalsMarksCmosAndResetsThePlatform) {
  const CheckCase kCases[] = {
      {"good digest", [](sim::Board&) {}, false},
      {"bad digest", [](sim::Board& b) { b.flash.digest = Digest::Bad; }, true},
      {"missing marker", [](sim::Board& b) { b.flash.digest = Digest::Missing; }, true},
      {"no memory for the digest", [](sim::Board& b) { b.serviceFaults.allocationSizeInBytes = 32; }, true},
      {"no memory for the context", [](sim::Board& b) { b.serviceFaults.allocationSizeInBytes = 112; }, true},
      // All 32 bytes are compared.
      {"the digest's first byte differs", [](sim::Board& b) { b.flash.markerOffset = 0x100; }, true, 0},
      {"the digest's last byte differs", [](sim::Board& b) { b.flash.markerOffset = 0x100; }, true, 31},
  };
  for (const CheckCase& c : kCases) {
    boot([&](sim::Board& b) {
      b.rtc.extendedCmos[kCmosImageState] = 0x5A;
      c.describe(b);
    });
    if (c.flippedDigestByte) {
      // The marker 0x100 into the area, the digest right behind it.
      uint32_t at = kSearchStart + 0x100 + 4 + *c.flippedDigestByte;
      const uint8_t flipped[1] = {
          static_cast<uint8_t>(*static_cast<const uint8_t*>(machine().memory().translate(at)) ^ 0x01)};
      sim::writeFlash(machine().memory(), at, flipped);
    }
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
    EXPECT_TRUE(stop) << c.name;
    if (!stop) {
      continue;
    }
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
