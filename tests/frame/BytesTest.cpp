#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "PeiSupport.h"
#include "support/BenchTest.h"

namespace {

constexpr size_t kBufferSize = 64;
using Buffer = std::array<uint8_t, kBufferSize>;

// Distinct bytes everywhere, so that a byte taken from the wrong place shows.
Buffer pattern() {
  Buffer buffer;
  for (size_t i = 0; i < buffer.size(); i++) {
    buffer[i] = static_cast<uint8_t>(0x80 + i * 3);
  }
  return buffer;
}

struct CopyCase {
  const char* name;
  uint32_t destination;  // offsets into one buffer
  uint32_t source;
  uint32_t length;
};

const CopyCase kCopyCases[] = {
    {"Disjoint", 40, 0, 16},
    {"Adjacent", 16, 0, 16},
    {"DestinationBelowByOne", 0, 1, 40},
    {"DestinationBelowByHalf", 4, 12, 16},
    {"DestinationAboveByOne", 1, 0, 40},
    {"DestinationAboveByHalf", 12, 4, 16},
    {"DestinationOnLastSourceByte", 15, 0, 16},
    {"SingleByte", 7, 3, 1},
    {"WholeBufferShiftedUp", 1, 0, kBufferSize - 1},
    {"WholeBufferShiftedDown", 0, 1, kBufferSize - 1},
};

class BytesCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(BytesCopy, OverlappingRangesCopyAsThroughATemporaryBuffer) {
  const CopyCase& c = GetParam();
  Buffer copied = pattern();
  Buffer moved = pattern();
  void* result = CopyBytes(copied.data() + c.destination, copied.data() + c.source, c.length);
  std::memmove(moved.data() + c.destination, moved.data() + c.source, c.length);
  // The whole buffer, inside and outside the range, is what memmove leaves.
  EXPECT_EQ(copied, moved);
  // The destination is returned.
  EXPECT_EQ(result, copied.data() + c.destination);
}

INSTANTIATE_TEST_SUITE_P(Bytes, BytesCopy, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bytes, CopyOfNothingOrOntoItselfWritesNothingAndReturnsTheDestination) {
  Buffer buffer = pattern();
  // A zero length touches neither buffer, whatever the pointers.
  EXPECT_EQ(CopyBytes(buffer.data() + 8, buffer.data(), 0), buffer.data() + 8);
  EXPECT_EQ(CopyBytes(nullptr, buffer.data(), 0), nullptr);
  // A copy onto itself leaves the bytes as they are.
  EXPECT_EQ(CopyBytes(buffer.data() + 4, buffer.data() + 4, 32), buffer.data() + 4);
  EXPECT_EQ(buffer, pattern());
}

TEST(Bytes, ZeroClearsExactlyTheRange) {
  struct Range {
    uint32_t offset;
    uint32_t length;
  };
  const Range kRanges[] = {{0, kBufferSize}, {5, 1}, {17, 30}, {9, 0}};
  for (const Range& r : kRanges) {
    Buffer buffer = pattern();
    Buffer expected = pattern();
    std::memset(expected.data() + r.offset, 0, r.length);
    // The range is zero, the bytes around it are untouched, the buffer is returned.
    EXPECT_EQ(ZeroBytes(buffer.data() + r.offset, r.length), buffer.data() + r.offset);
    EXPECT_EQ(buffer, expected) << "offset " << r.offset << ", length " << r.length;
  }
}

struct CompareCase {
  const char* name;
  std::array<uint8_t, 4> first;
  std::array<uint8_t, 4> second;
  uint32_t length;
  int32_t expected;
};

const CompareCase kCompareCases[] = {
    {"AllEqual", {1, 2, 3, 4}, {1, 2, 3, 4}, 4, 0},
    {"LowAgainstHighIsUnsigned", {0x01, 0, 0, 0}, {0xFF, 0, 0, 0}, 4, -254},
    {"HighAgainstLowIsUnsigned", {0xFF, 0, 0, 0}, {0x01, 0, 0, 0}, 4, 254},
    {"FirstUnequalByteDecides", {5, 0x10, 0x00, 0}, {5, 0x11, 0xFF, 0}, 4, -1},
    {"LastByteDiffers", {7, 7, 7, 0x80}, {7, 7, 7, 0x7F}, 4, 1},
    {"DifferenceBeyondLengthIgnored", {9, 9, 1, 0}, {9, 9, 2, 0}, 2, 0},
    {"ZeroLength", {1, 0, 0, 0}, {2, 0, 0, 0}, 0, 0},
};

class BytesCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(BytesCompare, IsTheDifferenceOfTheFirstUnequalBytes) {
  const CompareCase& c = GetParam();
  // The sign and size come from the first unequal byte within the length, as unsigned bytes.
  EXPECT_EQ(CompareBytes(c.first.data(), c.second.data(), c.length), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Bytes, BytesCompare, ::testing::ValuesIn(kCompareCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bytes, CompareOfABufferWithItselfIsZero) {
  Buffer buffer = pattern();
  // The same pointer compares equal over any length.
  EXPECT_EQ(CompareBytes(buffer.data(), buffer.data(), kBufferSize), 0);
}

TEST(Bytes, GuidsAreEqualOnlyWhenAllSixteenBytesAgree) {
  const EFI_GUID original = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EFI_GUID copy = original;
  // The same value in another place is equal.
  EXPECT_TRUE(GuidsEqual(&original, &copy));
  EXPECT_TRUE(GuidsEqual(&original, &original));
  // A difference in any single byte, in any field, makes them unequal.
  for (size_t byte = 0; byte < sizeof(EFI_GUID); byte++) {
    EFI_GUID changed = original;
    reinterpret_cast<uint8_t*>(&changed)[byte] ^= 0x01;
    EXPECT_FALSE(GuidsEqual(&original, &changed)) << "byte " << byte;
    EXPECT_FALSE(GuidsEqual(&changed, &original)) << "byte " << byte;
  }
}

class HaltForeverTest : public bench_test::BenchTest {};

TEST_F(HaltForeverTest, ParksTheProcessorForGood) {
  boot();
  std::optional<sim::BootStop> stop = runUntilStop([] { HaltForever(); });
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->outcome, sim::Outcome::Halt);
}

}  // namespace
