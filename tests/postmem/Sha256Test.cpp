#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Sha256.h"
#include "devices/Flash.h"

namespace {

using Digest = std::array<uint8_t, 32>;

Digest fromHex(const char* text) {
  Digest digest{};
  for (size_t i = 0; i < digest.size(); i++) {
    digest[i] = static_cast<uint8_t>(std::stoul(std::string(text + 2 * i, 2), nullptr, 16));
  }
  return digest;
}

// Deterministic message bytes and piece sizes.
std::vector<uint8_t> randomMessage(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(length);
  for (uint8_t& byte : bytes) {
    byte = static_cast<uint8_t>(random());
  }
  return bytes;
}

// The module's digest of Data fed whole (an empty message through a valid pointer).
Digest moduleDigest(const std::vector<uint8_t>& data) {
  static const uint8_t kNothing = 0;
  SHA256_CONTEXT context;
  Digest digest{};
  EXPECT_TRUE(Sha256Begin(&context));
  EXPECT_TRUE(Sha256Feed(&context, data.empty() ? &kNothing : data.data(), static_cast<uint32_t>(data.size())));
  EXPECT_TRUE(Sha256End(&context, digest.data()));
  return digest;
}

// The module's digest of Data fed in pieces of 0 to MaxPiece bytes.
Digest moduleDigestInPieces(const std::vector<uint8_t>& data, uint32_t maxPiece, uint32_t seed) {
  std::mt19937 random(seed);
  SHA256_CONTEXT context;
  Digest digest{};
  EXPECT_TRUE(Sha256Begin(&context));
  size_t offset = 0;
  while (offset < data.size()) {
    size_t piece = std::min<size_t>(random() % (maxPiece + 1), data.size() - offset);
    EXPECT_TRUE(Sha256Feed(&context, data.data() + offset, static_cast<uint32_t>(piece)));
    offset += piece;
  }
  EXPECT_TRUE(Sha256End(&context, digest.data()));
  return digest;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Sha256, ContextIs112Bytes) {
  // Callers allocate the context by this size.
  EXPECT_EQ(Sha256ContextSize(), 112u);
}

struct KnownAnswer {
  const char* name;
  std::vector<uint8_t> message;
  const char* digest;
};

TEST(Sha256, FipsExampleMessagesGiveTheirPublishedDigests) {
  const KnownAnswer kCases[] = {
      {"abc", bytesOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"one million a", std::vector<uint8_t>(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const KnownAnswer& c : kCases) {
    // Whole, and in pieces that cross block boundaries anywhere.
    EXPECT_EQ(moduleDigest(c.message), fromHex(c.digest)) << c.name;
    EXPECT_EQ(moduleDigestInPieces(c.message, 150, 7), fromHex(c.digest)) << c.name;
  }
}

TEST(Sha256, EveryLengthUpTo200MatchesOpenSsl) {
  for (uint32_t length = 0; length <= 200; length++) {
    std::vector<uint8_t> message = randomMessage(length, 1000 + length);
    Digest expected = sim::sha256(message);
    // Whole, and in random pieces: the partial block carries over between calls.
    EXPECT_EQ(moduleDigest(message), expected) << "length " << length;
    EXPECT_EQ(moduleDigestInPieces(message, 70, length), expected) << "length " << length;
  }
}

TEST(Sha256, LargeMessagesWholeOrInPiecesMatchOpenSsl) {
  for (uint32_t length : {0x10000u, 0x22F000u - 1, 0x22F000u, 0x22F000u + 55}) {
    std::vector<uint8_t> message = randomMessage(length, length);
    Digest expected = sim::sha256(message);
    // The image size in one call, and in pieces of any size up to a few blocks.
    EXPECT_EQ(moduleDigest(message), expected) << std::hex << "length 0x" << length;
    EXPECT_EQ(moduleDigestInPieces(message, 300, 3), expected) << std::hex << "length 0x" << length;
    EXPECT_EQ(moduleDigestInPieces(message, 5000, 4), expected) << std::hex << "length 0x" << length;
  }
}

TEST(Sha256, PaddingFitsAfter55WaitingBytesAndSpillsAfter56) {
  // Lengths that leave 55 or 56 bytes in the block, after no or after whole blocks.
  for (uint32_t length : {55u, 56u, 64u + 55, 64u + 56, 640u + 55, 640u + 56}) {
    std::vector<uint8_t> message = randomMessage(length, 77 + length);
    SHA256_CONTEXT context;
    Digest digest{};
    ASSERT_TRUE(Sha256Begin(&context));
    ASSERT_TRUE(Sha256Feed(&context, message.data(), length));
    // The bytes wait in the block, counted; the total counts every byte.
    EXPECT_EQ(context.Count, static_cast<int32_t>(length % 64)) << length;
    EXPECT_EQ(context.Total, length);
    ASSERT_TRUE(Sha256End(&context, digest.data()));
    EXPECT_EQ(digest, sim::sha256(message)) << "length " << length;
  }
}

TEST(Sha256, FeedingNoBytesSucceedsAndChangesNothing) {
  std::vector<uint8_t> message = randomMessage(100, 5);
  for (uint32_t before : {0u, 37u, 64u}) {
    SHA256_CONTEXT context;
    ASSERT_TRUE(Sha256Begin(&context));
    ASSERT_TRUE(Sha256Feed(&context, message.data(), before));
    SHA256_CONTEXT copy;
    std::memcpy(&copy, &context, sizeof copy);
    // A zero-length feed with valid data is a success that leaves all 112 bytes alone.
    EXPECT_TRUE(Sha256Feed(&context, message.data() + before, 0));
    EXPECT_EQ(std::memcmp(&context, &copy, sizeof copy), 0) << before;
  }
}

TEST(Sha256, NullPointersAreRefusedWithoutTouchingTheContext) {
  uint8_t data[8] = {};
  Digest digest{};
  SHA256_CONTEXT context;
  ASSERT_TRUE(Sha256Begin(&context));
  ASSERT_TRUE(Sha256Feed(&context, "abc", 3));
  SHA256_CONTEXT copy;
  std::memcpy(&copy, &context, sizeof copy);

  // Every operation refuses a null context.
  EXPECT_FALSE(Sha256Begin(nullptr));
  EXPECT_FALSE(Sha256Feed(nullptr, data, sizeof data));
  EXPECT_FALSE(Sha256End(nullptr, digest.data()));
  // Null data is refused even for no bytes, and a null digest too; the context stays as it was.
  EXPECT_FALSE(Sha256Feed(&context, nullptr, 0));
  EXPECT_FALSE(Sha256Feed(&context, nullptr, 16));
  EXPECT_FALSE(Sha256End(&context, nullptr));
  EXPECT_EQ(std::memcmp(&context, &copy, sizeof copy), 0);
  // The refused calls did not break the hash in progress.
  ASSERT_TRUE(Sha256End(&context, digest.data()));
  EXPECT_EQ(digest, fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Sha256, BeginStartsFromTheStandardInitialValueOverAnyOldContent) {
  SHA256_CONTEXT context;
  std::memset(&context, 0xCC, sizeof context);
  ASSERT_TRUE(Sha256Begin(&context));
  // The working value is H0..H7 of the standard and nothing is counted yet.
  const uint32_t kInitial[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  EXPECT_EQ(std::memcmp(context.State, kInitial, sizeof kInitial), 0);
  EXPECT_EQ(context.Total, 0u);
  EXPECT_EQ(context.Count, 0);
  // Uncleared pool content does not leak into the digest.
  Digest digest{};
  ASSERT_TRUE(Sha256End(&context, digest.data()));
  EXPECT_EQ(digest, sim::sha256({}));
}

TEST(Sha256, EndWipesTheWholeContext) {
  std::vector<uint8_t> message = randomMessage(1000, 9);
  alignas(8) uint8_t storage[112];
  std::memset(storage, 0xCC, sizeof storage);
  auto* context = reinterpret_cast<SHA256_CONTEXT*>(storage);
  Digest digest{};
  ASSERT_TRUE(Sha256Begin(context));
  ASSERT_TRUE(Sha256Feed(context, message.data(), 999));
  ASSERT_TRUE(Sha256End(context, digest.data()));
  // No byte of the hash state or the message stays behind.
  EXPECT_EQ(std::vector<uint8_t>(storage, storage + sizeof storage), std::vector<uint8_t>(sizeof storage, 0));
}

}  // namespace
