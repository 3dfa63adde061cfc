#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flow/Flow.h"
#include "pi/PublishedValues.h"
#include "postmem/PostMemoryFixture.h"
#include "support/MemoryTypes.h"

namespace {

using namespace postmem_test;
using namespace bench_test::memory_type;
using bench_test::effectiveMemoryType;
using bench_test::memoryTypeName;

class PostMemoryBoot : public PostMemoryTest {};

struct BootCase {
  const char* name;
  uint64_t above4G;
  uint64_t cacheableTop;
};

TEST_F(PostMemoryBoot, AWholeBootHandsOffWithTheMemoryMapAndTheHobsInPlace) {
  const BootCase kCases[] = {{"default board", 0, 0x7C000000}, {"6 GiB above 4 GiB", 0x180000000ull, 0x80000000}};
  for (const BootCase& c : kCases) {
    boot([&](sim::Board& b) { b.memoryAbove4G = c.above4G; });
    sim::BootResult result = sim::runBoot(machine());
    ASSERT_EQ(result.outcome, sim::Outcome::Handoff) << c.name << ": " << result.detail;

    // The memory map the MTRRs give: WB up to TOLM, UC to the cacheable top, WP flash,
    // WB above 4 GiB up to the end of the memory there, UC elsewhere; the legacy area WP.
    const uint64_t tolm = machine().board().topOfLowMemory;
    auto intended = [&](uint64_t a) -> uint8_t {
      if (a < 0xA0000) return WB;
      if (a < 0x100000) return WP;
      if (a < tolm) return WB;
      if (a < c.cacheableTop) return UC;
      if (a >= 0xFFC00000 && a < k4GiB) return WP;
      if (a >= k4GiB && a < k4GiB + c.above4G) return WB;
      return UC;
    };
    std::mt19937_64 random(7);
    int mismatches = 0;
    for (int i = 0; i < 4000; i++) {
      uint64_t address = random() % (i % 2 == 0 ? k4GiB : 0x1000000000ull);
      std::string actual = memoryTypeName(effectiveMemoryType(machine().cpu().msrs, address));
      if (actual != memoryTypeName(intended(address)) && ++mismatches <= 10) {
        ADD_FAILURE() << c.name << " at " << hex(address) << ": " << actual << ", intended "
                      << memoryTypeName(intended(address));
      }
    }
    EXPECT_EQ(mismatches, 0) << c.name;
    // Cache-as-RAM is over and the caches run.
    EXPECT_EQ(machine().cpu().msrs.at(0x2E0), 0u) << c.name;
    EXPECT_EQ(machine().cpu().cr0 & 0x60000000, 0u) << c.name;

    // The main volume is the checked copy in memory; the flash volume B was retired at
    // the end of PEI, the whole flash is announced as one volume.
    std::vector<Volume> found = volumes();
    ASSERT_EQ(found.size(), 2u) << c.name;
    EXPECT_TRUE(machine().memory().isRam(static_cast<uint32_t>(found[0].base), 0x1DF000)) << c.name;
    EXPECT_EQ(found[0].length, 0x1DF000u) << c.name;
    EXPECT_EQ(found[1], (Volume{0xFFD00000, 0x300000})) << c.name;

    // After the memory type information: the nine range pairs, the flash, the CPU HOB.
    std::vector<sim::DecodedHob> hobs = sim::decodeHobList(machine());
    size_t at = 0;
    auto isMemoryTypeInformation = [&](const sim::DecodedHob& hob) {
      auto* guidHob = static_cast<const EFI_HOB_GUID_TYPE*>(machine().memory().translate(hob.address));
      return hob.type == published::EFI_HOB_TYPE_GUID_EXTENSION &&
             std::memcmp(&guidHob->Name, &published::kMemoryTypeInformation, sizeof(EFI_GUID)) == 0;
    };
    while (at < hobs.size() && !isMemoryTypeInformation(hobs[at])) {
      at++;
    }
    ASSERT_LT(at + 22, hobs.size()) << c.name;
    std::vector<uint16_t> types;
    for (size_t i = at + 1; i <= at + 21; i++) {
      types.push_back(hobs[i].type);
    }
    std::vector<uint16_t> expected;
    for (int pair = 0; pair < 9; pair++) {
      expected.push_back(published::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
      expected.push_back(published::EFI_HOB_TYPE_MEMORY_ALLOCATION);
    }
    expected.push_back(published::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
    expected.push_back(published::EFI_HOB_TYPE_FV);
    expected.push_back(published::EFI_HOB_TYPE_CPU);
    EXPECT_EQ(types, expected) << c.name;
    auto* cpuHob = static_cast<const EFI_HOB_CPU*>(machine().memory().translate(hobs[at + 21].address));
    EXPECT_EQ(cpuHob->SizeOfMemorySpace, 36) << c.name;
    EXPECT_EQ(cpuHob->SizeOfIoSpace, 16) << c.name;
  }
}

}  // namespace
