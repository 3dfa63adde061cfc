#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pi/PublishedValues.h"
#include "postmem/Mtrr.h"
#include "postmem/PostMemory.h"
#include "postmem/PostMemoryFixture.h"
#include "support/MemoryTypes.h"

namespace {

using namespace postmem_test;
using namespace bench_test::memory_type;
using bench_test::effectiveMemoryType;
using bench_test::memoryTypeName;

constexpr uint64_t kGiB = 0x40000000;
constexpr uint64_t kMiB = 0x100000;

// A variable range as its PHYSBASE/PHYSMASK pair.
struct Pair {
  uint64_t base;
  uint64_t mask;
  bool operator==(const Pair&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Pair& p) {
  return out << "{" << hex(p.base) << ", " << hex(p.mask) << "}";
}

// The pair of a size-aligned power-of-two block: the type in the base's low byte, the
// size as a mask of address bits 35..12, and the valid bit.
Pair block(uint64_t base, uint64_t size, uint8_t type) { return {base | type, (~(size - 1) & 0xFFFFFF000ull) | 0x800}; }

// The flash entry: 4 MiB below 4 GiB + 1 MiB, which the 36-bit compare turns into
// 0xFFC00000..0xFFFFFFFF.
const Pair kFlash = {0x00000000FFD00005ull, 0x0000000FFFC00800ull};

class MtrrPlan : public PostMemoryTest {
 protected:
  // The variable pairs the processor holds after the post-memory hook.
  std::vector<Pair> programmedPairs() {
    const auto& msrs = machine().cpu().msrs;
    std::vector<Pair> pairs;
    for (uint32_t n = 0; n < (msrs.at(0xFE) & 0xFF); n++) {
      pairs.push_back({msrs.at(0x200 + 2 * n), msrs.at(0x201 + 2 * n)});
    }
    return pairs;
  }
};

// Pads a list of pairs with disabled ones to the processor's count.
std::vector<Pair> padded(std::vector<Pair> pairs, size_t count) {
  pairs.resize(count, Pair{0, 0});
  return pairs;
}

TEST(MemoryTypeRules, TheHelperAppliesTheManualsPrecedence) {
  // A processor with four pairs, fixed ranges on, default WB.
  std::map<uint32_t, uint64_t> msrs = {{0xFE, 0x104}, {0x2FF, 0xC06}};
  msrs[0x250] = 0x0001040506000000ull;  // 64 KiB units 3..6: WB, WP, WT, WC
  msrs[0x200] = 0x10000000 | WT;        // 256 MiB at 256 MiB, WT
  msrs[0x201] = 0xFF0000800;
  msrs[0x202] = 0x10000000 | WB;  // the same, WB: WT wins
  msrs[0x203] = 0xFF0000800;
  msrs[0x204] = 0x18000000 | UC;  // 16 MiB inside it, UC: wins over both
  msrs[0x205] = 0xFFF000800;
  msrs[0x206] = 0x14000000 | WP;  // 64 MiB inside it, WP with WT and WB: undefined
  msrs[0x207] = 0xFFC000800;
  // Fixed ranges decide below 1 MiB.
  EXPECT_EQ(memoryTypeName(effectiveMemoryType(msrs, 0x30000)), "WB");
  EXPECT_EQ(memoryTypeName(effectiveMemoryType(msrs, 0x4FFFF)), "WP");
  EXPECT_EQ(memoryTypeName(effectiveMemoryType(msrs, 0x60000)), "WC");
  EXPECT_EQ(memoryTypeName(effectiveMemoryType(msrs, 0x70000)), "UC");
  // Overlaps: WT over WB, UC over all, other mixtures undefined; no match gives the default.
  EXPECT_EQ(memoryTypeName(effectiveMemoryType(msrs, 0x10000000)), "WT");
  EXPECT_EQ(memoryTypeName(effectiveMemoryType(msrs, 0x18FFFFFF)), "UC");
  EXPECT_EQ(memoryTypeName(effectiveMemoryType(msrs, 0x14000000)), "undefined");
  EXPECT_EQ(memoryTypeName(effectiveMemoryType(msrs, 0x20000000)), "WB");
  // A pair that is not valid matches nothing; beyond the count nothing is looked at.
  msrs[0x201] &= ~0x800ull;
  EXPECT_EQ(memoryTypeName(effectiveMemoryType(msrs, 0x10000000)), "WB");
  msrs[0xFE] = 0x101;
  EXPECT_EQ(memoryTypeName(effectiveMemoryType(msrs, 0x18000000)), "WB");
  // With the enable bit clear everything is UC, fixed ranges included.
  msrs[0x2FF] = 0x406;
  EXPECT_EQ(memoryTypeName(effectiveMemoryType(msrs, 0x30000)), "UC");
}

struct PlanCase {
  const char* name;
  uint32_t topOfLowMemory;
  uint64_t above4G;
  std::vector<Pair> pairs;
};

const PlanCase kPlanCases[] = {
    {"HoleBelowA64MiBBoundary",
     0x7B800000,
     0,
     {kFlash,
      {0x0000000000000006ull, 0x0000000FC0000800ull},    // WB 1 GiB at 0
      {0x0000000040000006ull, 0x0000000FE0000800ull},    // WB 512 MiB
      {0x0000000060000006ull, 0x0000000FF0000800ull},    // WB 256 MiB
      {0x0000000070000006ull, 0x0000000FF8000800ull},    // WB 128 MiB
      {0x0000000078000006ull, 0x0000000FFC000800ull},    // WB 64 MiB, up to 0x7C000000
      {0x000000007B800000ull, 0x0000000FFF800800ull}}},  // UC 8 MiB from TOLM
    {"TwoGiBNeedsNoHole", 0x80000000, 0, {kFlash, {0x0000000000000006ull, 0x0000000F80000800ull}}},
    // TOLM 1 MiB below, on and 1 MiB above a 64 MiB boundary.
    {"TolmOneMiBBelowA64MiBBoundary",
     0x7BF00000,
     0,
     {kFlash, block(0, kGiB, WB), block(0x40000000, 512 * kMiB, WB), block(0x60000000, 256 * kMiB, WB),
      block(0x70000000, 128 * kMiB, WB), block(0x78000000, 64 * kMiB, WB), block(0x7BF00000, kMiB, UC)}},
    {"TolmOnA64MiBBoundary",
     0x7C000000,
     0,
     {kFlash, block(0, kGiB, WB), block(0x40000000, 512 * kMiB, WB), block(0x60000000, 256 * kMiB, WB),
      block(0x70000000, 128 * kMiB, WB), block(0x78000000, 64 * kMiB, WB)}},
    {"TolmOneMiBAboveA64MiBBoundary",
     0x7C100000,
     0,
     {kFlash, block(0, 2 * kGiB, WB), block(0x7E000000, 32 * kMiB, UC), block(0x7D000000, 16 * kMiB, UC),
      block(0x7C800000, 8 * kMiB, UC), block(0x7C400000, 4 * kMiB, UC), block(0x7C200000, 2 * kMiB, UC),
      block(0x7C100000, kMiB, UC)}},
    // The register's bits below 1 MiB are no part of TOLM.
    {"TolmRegisterBitsBelow1MiBAreDropped",
     0x7B8FFFFF,
     0,
     {kFlash, block(0, kGiB, WB), block(0x40000000, 512 * kMiB, WB), block(0x60000000, 256 * kMiB, WB),
      block(0x70000000, 128 * kMiB, WB), block(0x78000000, 64 * kMiB, WB), block(0x7B800000, 8 * kMiB, UC)}},
    // With any memory above 4 GiB, one page is enough, the top rounds to 256 MiB: a
    // 64 MiB boundary is not enough, a 256 MiB one is.
    {"OnePageAbove4GiBRoundsTolmTo256MiB",
     0x7C000000,
     0x1000,
     {kFlash, block(0, 2 * kGiB, WB), block(0x7C000000, 64 * kMiB, UC), block(4 * kGiB, 0x1000, WB)}},
    {"HighMemoryWithTolmOnA256MiBBoundary",
     0x70000000,
     0x100000000ull,
     {kFlash, block(0, kGiB, WB), block(0x40000000, 512 * kMiB, WB), block(0x60000000, 256 * kMiB, WB),
      block(4 * kGiB, 4 * kGiB, WB)}},
    {"HighMemoryRoundsTolmUpTo4GiB",
     0xF8000000,
     0x100000000ull,
     {kFlash,
      {0x0000000000000006ull, 0x0000000F00000800ull},    // WB 4 GiB at 0
      {0x00000000F8000000ull, 0x0000000FF8000800ull},    // UC 128 MiB
      {0x0000000100000006ull, 0x0000000F00000800ull}}},  // WB 4 GiB at 4 GiB
    {"SixGiBAbove4GiB",
     0x80000000,
     0x180000000ull,
     {kFlash,
      {0x0000000000000006ull, 0x0000000F80000800ull},
      {0x0000000100000006ull, 0x0000000F00000800ull},    // WB 4 GiB at 4 GiB
      {0x0000000200000006ull, 0x0000000F80000800ull}}},  // WB 2 GiB at 8 GiB
    {"TwelveGiBAbove4GiBClampsTheFirstBlock",
     0x80000000,
     0x300000000ull,
     {kFlash,
      {0x0000000000000006ull, 0x0000000F80000800ull},
      {0x0000000100000006ull, 0x0000000F00000800ull},    // WB 4 GiB at 4 GiB, not 8 GiB
      {0x0000000200000006ull, 0x0000000E00000800ull}}},  // WB 8 GiB at 8 GiB
    // A size that is no multiple of 4 KiB ends in smaller blocks down to one byte; a
    // block below 8 KiB still has the 4 KiB mask, the finest the processor has.
    {"HighMemoryOfAnOddSizeEndsInA4KiBAndAOneByteBlock",
     0x80000000,
     0x100001001ull,
     {kFlash,
      {0x0000000000000006ull, 0x0000000F80000800ull},
      {0x0000000100000006ull, 0x0000000F00000800ull},    // WB 4 GiB at 4 GiB
      {0x0000000200000006ull, 0x0000000FFFFFF800ull},    // WB 4 KiB at 8 GiB
      {0x0000000200001006ull, 0x0000000FFFFFF800ull}}},  // WB 1 byte at 8 GiB + 4 KiB
    // Resource descriptors that claim more than the address space: the blocks end at 64 GiB.
    {"HighMemoryEndsWithThe36BitAddressSpace",
     0x80000000,
     0xFFFFFFFFFFFFF000ull,
     {kFlash,
      {0x0000000000000006ull, 0x0000000F80000800ull},
      {0x0000000100000006ull, 0x0000000F00000800ull},    // WB 4 GiB at 4 GiB
      {0x0000000200000006ull, 0x0000000E00000800ull},    // WB 8 GiB at 8 GiB
      {0x0000000400000006ull, 0x0000000C00000800ull},    // WB 16 GiB at 16 GiB
      {0x0000000800000006ull, 0x0000000800000800ull}}},  // WB 32 GiB at 32 GiB, up to 64 GiB
};

class MtrrPlanCases : public MtrrPlan, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(MtrrPlanCases, ThePlannedPairsReachTheProcessor) {
  const PlanCase& c = GetParam();
  boot([&](sim::Board& b) {
    b.topOfLowMemory = c.topOfLowMemory;
    sim::addMtrrs(b, 32, true);
  });
  ASSERT_EQ(postMemoryInit(0, c.above4G), published::EFI_SUCCESS);

  // Exactly the planned pairs in pass order, every further pair disabled.
  EXPECT_EQ(programmedPairs(), padded(c.pairs, 32));
  // Fixed ranges: WB up to 0x9FFFF, WP above; MTRRs and fixed ranges on, default UC.
  const auto& msrs = machine().cpu().msrs;
  EXPECT_EQ(msrs.at(0x250), 0x0606060606060606ull);
  EXPECT_EQ(msrs.at(0x258), 0x0606060606060606ull);
  for (uint32_t msr : {0x259u, 0x268u, 0x269u, 0x26Au, 0x26Bu, 0x26Cu, 0x26Du, 0x26Eu, 0x26Fu}) {
    EXPECT_EQ(msrs.at(msr), 0x0505050505050505ull) << hex(msr);
  }
  EXPECT_EQ(msrs.at(0x2FF), 0xC00u);
}

INSTANTIATE_TEST_SUITE_P(Plan, MtrrPlanCases, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// TOLM 0xE0100000 with 16 GiB less the smallest block above 4 GiB: the flash, four WB
// blocks below 0xF0000000, eight UC blocks of the 255 MiB hole, then 4 GiB, 8 GiB and
// halving blocks from 2 GiB down to the smallest at 16 GiB: 35 entries when that is
// 4 KiB, one fewer for each doubling.
constexpr uint32_t kCrowdedTolm = 0xE0100000;
constexpr uint64_t kCrowdedAbove4G = 0x3FFFFF000ull;

std::vector<Pair> crowdedPlan(uint64_t smallestBlock = 0x1000) {
  std::vector<Pair> pairs = {kFlash};
  uint64_t base = 0;
  for (uint64_t size : {2 * kGiB, kGiB, 512 * kMiB, 256 * kMiB}) {
    pairs.push_back(block(base, size, WB));
    base += size;
  }
  uint64_t top = 0xF0000000;
  for (uint64_t size = 128 * kMiB; size >= kMiB; size /= 2) {
    top -= size;
    pairs.push_back(block(top, size, UC));
  }
  pairs.push_back(block(4 * kGiB, 4 * kGiB, WB));
  pairs.push_back(block(8 * kGiB, 8 * kGiB, WB));
  base = 16 * kGiB;
  for (uint64_t size = 2 * kGiB; size >= smallestBlock; size /= 2) {
    pairs.push_back(block(base, size, WB));
    base += size;
  }
  return pairs;
}

TEST(MtrrPlanBuilder, APlanHoldsItsFirst32EntriesAndNoMore) {
  // Plans of one entry fewer than the plan holds, as many, one more, and three more.
  for (auto [smallestBlock, entries] :
       {std::pair{0x10000ull, 31u}, {0x8000ull, 32u}, {0x4000ull, 33u}, {0x1000ull, 35u}}) {
    std::vector<Pair> all = crowdedPlan(smallestBlock);
    ASSERT_EQ(all.size(), entries);
    // The plan sits between guards: nothing may be written past its 32 entries.
    struct {
      MTRR_CONFIG plan;
      uint8_t guard[64];
    } storage;
    std::memset(&storage, 0xA5, sizeof storage);
    BuildMtrrPlan(&storage.plan, kCrowdedTolm, 0xF0000000, 16 * kGiB - smallestBlock);

    // The first 32 in pass order, the rest zero, the default type intact, the guard untouched.
    std::vector<Pair> planned;
    for (const MTRR_VARIABLE_SETTING& v : storage.plan.Variables) {
      planned.push_back({v.Base, v.Mask});
    }
    all.resize(32, Pair{0, 0});
    EXPECT_EQ(planned, all) << entries << " entries";
    EXPECT_EQ(storage.plan.DefType, 0xC00u) << entries << " entries";
    EXPECT_EQ(std::vector<uint8_t>(storage.guard, storage.guard + sizeof storage.guard),
              std::vector<uint8_t>(sizeof storage.guard, 0xA5))
        << entries << " entries";
  }
}

TEST_F(MtrrPlan, AProcessorWithMorePairsThanThePlanGetsTheFirst32AndTheRestDisabled) {
  boot([](sim::Board& b) {
    b.topOfLowMemory = kCrowdedTolm;
    sim::addMtrrs(b, 40, true);
    for (uint32_t msr = 0x200; msr < 0x250; msr++) {
      b.msrs[msr] = 0xDEAD000806ull;
    }
  });
  ASSERT_EQ(postMemoryInit(0, kCrowdedAbove4G), published::EFI_SUCCESS);
  std::vector<Pair> all = crowdedPlan();
  // Pairs 0..31 from the plan, 32..39 written as zero.
  EXPECT_EQ(programmedPairs(), padded(std::vector<Pair>(all.begin(), all.begin() + 32), 40));
}

//
// The effective memory map, worked out from the programmed MSRs.
//

struct MapCase {
  const char* name;
  uint32_t topOfLowMemory;
  uint64_t above4G;
};

// What the board means to cache: WB below 0xA0000 and up to TOLM, WP for the legacy
// area and the flash, UC for the hole up to the cacheable top (which wins over the
// flash where it covers it), WB for the memory above 4 GiB, UC elsewhere.
uint8_t intendedType(const MapCase& c, uint64_t address) {
  uint64_t granule = c.above4G != 0 ? 256 * kMiB : 64 * kMiB;
  uint64_t cacheableTop = (c.topOfLowMemory + granule - 1) / granule * granule;
  if (address < 0xA0000) return WB;
  if (address < 0x100000) return WP;
  if (address < c.topOfLowMemory) return WB;
  if (address < cacheableTop) return UC;
  if (address >= 0xFFC00000 && address < 4 * kGiB) return WP;
  if (address >= 4 * kGiB && address < 4 * kGiB + c.above4G) return WB;
  return UC;
}

std::vector<uint64_t> sampleAddresses(const MapCase& c) {
  uint64_t tolm = c.topOfLowMemory;
  uint64_t highEnd = 4 * kGiB + c.above4G;
  std::vector<uint64_t> addresses = {0,
                                     0x9FFFF,
                                     0xA0000,
                                     0xBFFFF,
                                     0xC0000,
                                     0xFFFFF,
                                     0x100000,
                                     tolm / 2,
                                     tolm - 1,
                                     tolm,
                                     tolm + kMiB,
                                     0x7C000000,
                                     0x80000000,
                                     0xE0000000,
                                     0xF8000000,
                                     0xFEC00000,
                                     0xFFBFFFFF,
                                     0xFFC00000,
                                     0xFFD91000,
                                     0xFFFFFFFF,
                                     4 * kGiB,
                                     highEnd - 1,
                                     highEnd,
                                     highEnd + 4 * kGiB,
                                     0xFFFFFFFFFull};
  // And a deterministic spread over the 36-bit space, denser below 4 GiB.
  std::mt19937_64 random(c.topOfLowMemory ^ c.above4G);
  for (int i = 0; i < 3000; i++) {
    addresses.push_back(random() % (i % 2 == 0 ? 4 * kGiB : 0x1000000000ull));
  }
  return addresses;
}

class MtrrMapCases : public MtrrPlan, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MtrrMapCases, EveryAddressGetsTheIntendedMemoryType) {
  const MapCase& c = GetParam();
  boot([&](sim::Board& b) { b.topOfLowMemory = c.topOfLowMemory; });
  ASSERT_EQ(postMemoryInit(0, c.above4G), published::EFI_SUCCESS);
  // The processor's rules over the MSRs as programmed give the board's map.
  int mismatches = 0;
  for (uint64_t address : sampleAddresses(c)) {
    std::string actual = memoryTypeName(effectiveMemoryType(machine().cpu().msrs, address));
    std::string intended = memoryTypeName(intendedType(c, address));
    if (actual != intended && ++mismatches <= 10) {
      ADD_FAILURE() << "at " << hex(address) << ": " << actual << ", intended " << intended;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

const MapCase kMapCases[] = {
    {"DefaultBoard", 0x7B800000, 0},
    {"TwoGiB", 0x80000000, 0},
    {"OneGiBAndAHalf", 0x60000000, 0},
    {"HoleWithHighMemory", 0x7B800000, 0x180000000ull},
    {"CacheableTopAt4GiB", 0xF8000000, 0x180000000ull},
    {"TwelveGiBAbove4GiB", 0x80000000, 0x300000000ull},
};

INSTANTIATE_TEST_SUITE_P(Map, MtrrMapCases, ::testing::ValuesIn(kMapCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
