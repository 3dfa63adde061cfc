#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pi/PublishedValues.h"
#include "postmem/PostMemory.h"
#include "postmem/PostMemoryFixture.h"
#include "support/AccessSequence.h"

namespace {

using namespace postmem_test;
using Digest = sim::FlashBoard::Digest;

constexpr uint32_t kFlashImage = 0xFFD91000;
constexpr uint32_t kImageBytes = 0x22F000;
constexpr uint64_t kMainVolumeSize = 0x1DF000;
constexpr Volume kFlashVolumeA = {0xFFFC0000, 0x1F000};
constexpr Volume kFlashVolumeB = {0xFFF70000, 0x50000};
constexpr uint32_t kDigestSearchStart = 0xFFFE0058;

class PostMemory : public PostMemoryTest {
 protected:
  // The boot-services pages the hook allocated for the image copy, if any.
  std::optional<Volume> imageCopy() {
    std::optional<Volume> copy;
    for (const uint8_t* hob : hobsOfType(published::EFI_HOB_TYPE_MEMORY_ALLOCATION)) {
      auto* allocation = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(hob);
      if (allocation->MemoryLength == kImageBytes) {
        EXPECT_EQ(allocation->MemoryType, published::EfiBootServicesData);
        EXPECT_FALSE(copy) << "two allocations of the image size";
        copy = Volume{allocation->MemoryBaseAddress, allocation->MemoryLength};
      }
    }
    return copy;
  }

  bool sameAsFlashImage(uint64_t address) {
    return std::memcmp(machine().memory().translate(static_cast<uint32_t>(address)),
                       machine().memory().translate(kFlashImage), kImageBytes) == 0;
  }

  bool fvInMemoryInstalled() {
    void* ppi = nullptr;
    return locate(published::kFvInMemoryPpi, &ppi) == published::EFI_SUCCESS;
  }

  // The service calls and port accesses since the mark, from the lookup of the handoff
  // PPI on: what the boot mode, the handoff PPI and the engine decide.
  std::vector<std::string> fromHandoffLookup() {
    std::vector<std::string> lines =
        bench_test::accessLines(bench_test::inSpaces(accessesSinceMark(), {sim::Space::Io, sim::Space::Service}));
    auto lookup = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("pei LocatePpi HANDOFF_INFO_PPI");
    });
    return std::vector<std::string>(lookup, lines.end());
  }
};

// What the hook asks for and touches, line by line.
const std::string kHandoffAbsent = "pei LocatePpi HANDOFF_INFO_PPI  -> 8000000E";
const std::string kHandoffPresent = "pei LocatePpi HANDOFF_INFO_PPI";
const std::vector<std::string> kCopy = {"pei AllocatePages 0x22f pages of type 4",
                                        "pei CreateHob type 0x2, 0x30 bytes"};
// The engine's boot status through the legacy configuration ports, 0:26.0 register 0x50.
const std::vector<std::string> kEngineStatusRead = {"io R CF8/4", "io W CF8/4 8000D050", "io R CFC/4", "io W CF8/4 00"};
// The digest buffer and the hash context, each a pool the PEI Foundation keeps in a HOB.
const std::vector<std::string> kDigestCheck = {"pei AllocatePool 0x20 bytes", "pei CreateHob type 0x7, 0x28 bytes",
                                               "pei AllocatePool 0x70 bytes", "pei CreateHob type 0x7, 0x78 bytes"};
const std::vector<std::string> kRecoveryMark = {"io W 72/1 17", "io W 73/1 01"};
const std::string kFvInMemory = "pei InstallPpi FV_IN_MEMORY_PPI";
const std::string kVolumeHob = "pei CreateHob type 0x5, 0x18 bytes";

std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

TEST_F(PostMemory, SumsTheSystemMemoryThatStartsAt4GiBOrAbove) {
  boot();
  addResource(published::EFI_RESOURCE_SYSTEM_MEMORY, 0, 0x7B800000);                 // below 4 GiB
  addResource(published::EFI_RESOURCE_SYSTEM_MEMORY, 0xFFFFF000, 0x2000);            // starts below 4 GiB
  addResource(published::EFI_RESOURCE_SYSTEM_MEMORY, 0xFFFFFFFF, 0x1000);            // starts 1 byte below
  addResource(published::EFI_RESOURCE_SYSTEM_MEMORY, k4GiB, 0x80000000);             // counted: starts at 4 GiB
  addResource(published::EFI_RESOURCE_MEMORY_RESERVED, 0x180000000ull, 0x40000000);  // not system memory
  addResource(published::EFI_RESOURCE_MEMORY_MAPPED_IO, 0x1C0000000ull, 0x1000);     // not system memory
  addResource(published::EFI_RESOURCE_SYSTEM_MEMORY, k4GiB + 1, 0x10);               // counted: 1 byte above
  addResource(published::EFI_RESOURCE_SYSTEM_MEMORY, 0x200000000ull, 0x40001000);    // counted, the last one
  uint64_t sum = ~0ull;
  // Only system memory at or above 4 GiB counts; the status is GetHobList's.
  EXPECT_EQ(run([&] { return SumMemoryAbove4G(machine().pei().services(), &sum); }), published::EFI_SUCCESS);
  EXPECT_EQ(sum, 0xC0001010ull);
}

// Where the expected volumes put the image copy, whose address the PEI Foundation picks.
constexpr uint64_t kTheCopy = ~0ull;

struct BootModeCase {
  const char* name;
  EFI_BOOT_MODE bootMode;
  uint32_t engineStatus;
  bool copiedAndChecked;
  bool recoveryMark;  // CMOS byte 0x17 = 1
  std::vector<Volume> volumes;
};

TEST_F(PostMemory, TheBootModeDecidesTheCopyTheCheckTheCmosMarkAndTheVolumes) {
  // Volumes A and B where an engine status of 0xC0000002 moved them (24 MiB).
  const Volume kMovedA = {0x1800000 - 0x83F000, 0x1F000};
  const Volume kMovedB = {0x1800000 - 0x8DC000, 0x50000};
  const Volume kMain = {kTheCopy, kMainVolumeSize};
  const BootModeCase kCases[] = {
      {"full configuration", 0x00, 0, true, false, {kMain, kFlashVolumeB}},
      {"one below S3 resume", 0x10, 0, true, false, {kMain, kFlashVolumeB}},
      {"S3 resume", published::BOOT_ON_S3_RESUME, 0, false, false, {kFlashVolumeB}},
      {"one above S3 resume", 0x12, 0, true, false, {kMain, kFlashVolumeB}},
      {"one below recovery", 0x1F, 0, true, false, {kMain, kFlashVolumeB}},
      {"recovery", published::BOOT_IN_RECOVERY_MODE, 0, false, true, {kFlashVolumeA, kFlashVolumeB}},
      {"one above recovery", 0x21, 0, true, false, {kMain, kFlashVolumeB}},
      // The engine's volumes in memory win over the flash volumes of a recovery boot.
      {"recovery, volumes in memory", published::BOOT_IN_RECOVERY_MODE, 0xC0000002, false, true, {kMovedA, kMovedB}},
      {"S3 resume, volumes in memory", published::BOOT_ON_S3_RESUME, 0xC0000002, false, false, {kMovedA, kMovedB}},
  };
  for (const BootModeCase& c : kCases) {
    boot([&](sim::Board& b) {
      b.engine.bootStatus = c.engineStatus;
      // A digest that would reset the board where the image is not to be checked.
      b.flash.digest = c.copiedAndChecked ? Digest::Good : Digest::Bad;
      b.rtc.extendedCmos[kCmosImageState] = 0x5A;
    });
    ASSERT_EQ(postMemoryInit(c.bootMode), published::EFI_SUCCESS) << c.name;
    bool inMemory = (c.engineStatus & 0x2) != 0;
    // In order: the copy, the engine status, the check's buffers, the CMOS mark, the
    // engine's message, one HOB per volume.
    std::vector<std::string> expected = {kHandoffAbsent};
    if (c.copiedAndChecked) {
      expected = expected + kCopy;
    }
    expected = expected + kEngineStatusRead;
    if (c.copiedAndChecked) {
      expected = expected + kDigestCheck;
    }
    if (c.recoveryMark) {
      expected = expected + kRecoveryMark;
    }
    if (inMemory) {
      expected.push_back(kFvInMemory);
    }
    expected.insert(expected.end(), c.volumes.size(), kVolumeHob);
    EXPECT_TRUE(bench_test::sameLines(fromHandoffLookup(), expected)) << c.name;

    // 0x22F pages of boot-services data hold the image byte for byte, and the checked
    // copy is the main volume.
    std::optional<Volume> copy = imageCopy();
    ASSERT_EQ(copy.has_value(), c.copiedAndChecked) << c.name;
    std::vector<Volume> volumes = c.volumes;
    if (copy) {
      EXPECT_TRUE(sameAsFlashImage(copy->base)) << c.name;
      volumes.front().base = copy->base;
    }
    EXPECT_EQ(this->volumes(), volumes) << c.name;
    EXPECT_EQ(reachedFor(kDigestSearchStart), c.copiedAndChecked) << c.name;
    EXPECT_EQ(cmosWritten(kCmosImageState), c.recoveryMark) << c.name;
    EXPECT_EQ(cmos(kCmosImageState), c.recoveryMark ? 1 : 0x5A) << c.name;
    EXPECT_EQ(fvInMemoryInstalled(), inMemory) << c.name;
  }
}

// HANDOFF_INFO_PPI {A35B394B-907F-45F9-93BA-0CE97A4C9546}, as another module lays it
// out: the volume displacement is the u32 at byte 0x40.
constexpr EFI_GUID kHandoffInfoPpi = {0xA35B394B, 0x907F, 0x45F9, {0x93, 0xBA, 0x0C, 0xE9, 0x7A, 0x4C, 0x95, 0x46}};
struct HandoffInterface {
  uint8_t unused[0x40];
  uint32_t volumeDisplacement;
};

struct HandoffCase {
  const char* name;
  EFI_BOOT_MODE bootMode;
  bool copied;
  bool secondHandoffPpi;  // a later instance with another displacement
};

TEST_F(PostMemory, WithTheHandoffPpiCacheAsRamStaysAndNothingIsChecked) {
  static constexpr uint32_t kDisplacement = 0x00800000;
  const HandoffCase kCases[] = {
      {"normal", 0, true, false},
      {"S3 resume", published::BOOT_ON_S3_RESUME, false, false},
      {"recovery", published::BOOT_IN_RECOVERY_MODE, false, false},
      {"normal, two handoff PPIs", 0, true, true},
  };
  for (const HandoffCase& c : kCases) {
    boot([](sim::Board& b) {
      b.handoffDisplacement = kDisplacement;
      b.flash.digest = Digest::Bad;      // would reset if it were checked
      b.engine.bootStatus = 0xC0000002;  // the handoff PPI wins over the engine's volumes
    });
    // The first instance found is the one whose displacement counts.
    HandoffInterface later = {{}, 0x00400000};
    const EFI_PEI_PPI_DESCRIPTOR laterDescriptor = {0x80000010, &kHandoffInfoPpi, &later};
    if (c.secondHandoffPpi) {
      ASSERT_EQ(machine().pei().installPpi(&laterDescriptor, "a later handoff module"), published::EFI_SUCCESS);
    }
    ASSERT_EQ(postMemoryInit(c.bootMode), published::EFI_SUCCESS) << c.name;
    // Cache-as-RAM is not ended: MSR 0x2E0 untouched, no INVD.
    for (const sim::TraceEntry& e : writesSinceMark(sim::Space::Msr)) {
      EXPECT_NE(e.address, 0x2E0u) << c.name;
    }
    EXPECT_EQ(machine().cpu().msrs.at(0x2E0), 0x3u) << c.name;
    EXPECT_EQ(machine().cpu().invalidates, 0u) << c.name;
    // No check and no CMOS mark, on any boot: the copy, the engine status, its message
    // and the volumes.
    std::vector<std::string> expected = {kHandoffPresent};
    if (c.copied) {
      expected = expected + kCopy;
    }
    expected = expected + kEngineStatusRead;
    expected.push_back(kFvInMemory);
    expected.insert(expected.end(), c.copied ? 3 : 2, kVolumeHob);
    EXPECT_TRUE(bench_test::sameLines(fromHandoffLookup(), expected)) << c.name;
    EXPECT_FALSE(reachedFor(kDigestSearchStart)) << c.name;
    EXPECT_FALSE(cmosWritten(kCmosImageState)) << c.name;
    // The copy of a normal boot is still made and announced; A and B move by the displacement.
    std::vector<Volume> expectedVolumes = {{0xFFFC0000 - kDisplacement, 0x1F000},
                                           {0xFFF70000 - kDisplacement, 0x50000}};
    std::optional<Volume> copy = imageCopy();
    EXPECT_EQ(copy.has_value(), c.copied) << c.name;
    if (copy) {
      expectedVolumes.insert(expectedVolumes.begin(), {copy->base, kMainVolumeSize});
    }
    EXPECT_EQ(volumes(), expectedVolumes) << c.name;
    // The engine's message is still passed on.
    EXPECT_TRUE(fvInMemoryInstalled()) << c.name;
  }
}

struct DisplacementCase {
  uint32_t displacement;
  std::vector<Volume> volumes;
};

TEST_F(PostMemory, AVolumeTheDisplacementMovesToAddressZeroIsNotAnnounced) {
  const DisplacementCase kCases[] = {
      {0xFFF6F000, {{0x51000, 0x1F000}, {0x1000, 0x50000}}},     // B a page above 0
      {0xFFF70000, {{0x50000, 0x1F000}}},                        // B at 0
      {0xFFFBF000, {{0x1000, 0x1F000}, {0xFFFB1000, 0x50000}}},  // A a page above 0, B below it wraps
      {0xFFFC0000, {{0xFFFB0000, 0x50000}}},                     // A at 0
  };
  for (const DisplacementCase& c : kCases) {
    boot([&](sim::Board& b) { b.handoffDisplacement = c.displacement; });
    ASSERT_EQ(postMemoryInit(published::BOOT_IN_RECOVERY_MODE), published::EFI_SUCCESS) << hex(c.displacement);
    EXPECT_EQ(volumes(), c.volumes) << hex(c.displacement);
  }
}

struct EngineCase {
  const char* name;
  uint32_t bootStatus;
  bool inMemory;
  uint64_t volumesAt;  // (status >> 7) & 0x1FFF000
};

TEST_F(PostMemory, TheEngineStatusMovesVolumesAAndBIntoMemory) {
  const EngineCase kCases[] = {
      {"bit 1 with 24 MiB", 0xC0000002, true, 0x1800000},
      {"bit 1 with the largest address", 0xFFFFFFFF, true, 0x1FFF000},
      {"address without bit 1", 0xC0000000, false, 0},
      {"bit 2 without bit 1", 0xC0000004, false, 0},
      {"bit 1, volume A lands at 0", 0x41F80002, true, 0x83F000},
      {"bit 1, volume B lands at 0", 0x46E00002, true, 0x8DC000},
      {"bit 1, volume B a page above 0", 0x46E80002, true, 0x8DD000},
  };
  for (const EngineCase& c : kCases) {
    boot([&](sim::Board& b) { b.engine.bootStatus = c.bootStatus; });
    ASSERT_EQ(postMemoryInit(0), published::EFI_SUCCESS) << c.name;
    std::optional<Volume> copy = imageCopy();
    ASSERT_TRUE(copy) << c.name;
    if (!c.inMemory) {
      // Nothing moves and nothing is announced.
      EXPECT_FALSE(fvInMemoryInstalled()) << c.name;
      EXPECT_EQ(volumes(), (std::vector<Volume>{{copy->base, kMainVolumeSize}, kFlashVolumeB})) << c.name;
      continue;
    }
    // FV_IN_MEMORY_PPI is installed as a bare descriptor that ends the list.
    void* ppi = reinterpret_cast<void*>(1);
    EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
    ASSERT_EQ(locate(published::kFvInMemoryPpi, &ppi, &descriptor), published::EFI_SUCCESS) << c.name;
    EXPECT_EQ(ppi, nullptr) << c.name;
    EXPECT_EQ(descriptor->Flags, 0x80000010u) << c.name;
    // A and B lie 0x83F000 and 0x8DC000 below the address the status gives (32-bit
    // addresses); one that lands at 0 is not announced.
    std::vector<Volume> expected = {{copy->base, kMainVolumeSize}};
    for (Volume moved : {Volume{static_cast<uint32_t>(c.volumesAt - 0x83F000), 0x1F000},
                         Volume{static_cast<uint32_t>(c.volumesAt - 0x8DC000), 0x50000}}) {
      if (moved.base != 0) {
        expected.push_back(moved);
      }
    }
    EXPECT_EQ(volumes(), expected) << c.name;
  }
}

struct PagesCase {
  const char* name;
  Digest digest;
};

TEST_F(PostMemory, WithoutPagesForTheCopyTheFlashItselfIsCheckedAndAnnounced) {
  for (const PagesCase& c : {PagesCase{"good digest", Digest::Good}, PagesCase{"bad digest", Digest::Bad}}) {
    boot([&](sim::Board& b) {
      b.serviceFaults.allocationSizeInBytes = kImageBytes;
      b.flash.digest = c.digest;
    });
    describeMemory(0);
    mark();
    EFI_BOOT_MODE normal = 0;
    std::optional<sim::BootStop> stop = runUntilStop([&] { PostMemoryInit(&normal); });
    // No copy; the check runs over the flash in place and still fails on a bad digest.
    EXPECT_FALSE(imageCopy()) << c.name;
    EXPECT_TRUE(reachedFor(kDigestSearchStart)) << c.name;
    if (c.digest == Digest::Bad) {
      ASSERT_TRUE(stop) << c.name;
      EXPECT_EQ(stop->outcome, sim::Outcome::Reset) << c.name;
      continue;
    }
    EXPECT_FALSE(stop) << c.name;
    // The main volume is the flash image itself.
    EXPECT_EQ(volumes(), (std::vector<Volume>{{kFlashImage, kMainVolumeSize}, kFlashVolumeB})) << c.name;
  }
}

TEST_F(PostMemory, CacheAsRamEndsBeforeTheMtrrUpdateWhichFollowsItsProtocol) {
  // The second time the cache-as-RAM control also has bit 2 set, which stays.
  for (const auto& [interruptsEnabled, cacheAsRamControl] : {std::pair{true, 0x3ull}, std::pair{false, 0x7ull}}) {
    boot([&](sim::Board& b) {
      b.interruptsEnabled = interruptsEnabled;
      b.cr4 = 0x00000680;
      b.msrs[0x2E0] = cacheAsRamControl;
    });
    ASSERT_EQ(postMemoryInit(0), published::EFI_SUCCESS);
    std::vector<std::string> expected = {
        // Cache-as-RAM: bit 1, then bit 0 of MSR 0x2E0, then the caches dropped unwritten.
        "MSR 0x2e0 CACHE_AS_RAM_CONTROL := " + hex(cacheAsRamControl & ~0x2ull),
        "MSR 0x2e0 CACHE_AS_RAM_CONTROL := " + hex(cacheAsRamControl & ~0x3ull), "INVD",
        // Interrupts masked, caches off and flushed, global pages off, TLBs flushed, MTRRs off.
        "CLI", "CR0 := 0x40000033", "WBINVD", "CR4 := 0x600", "CR3 := 0x0", "MSR 0x2ff IA32_MTRR_DEF_TYPE := 0x6",
        // The fixed ranges in table order.
        "MSR 0x250 IA32_MTRR_FIX64K_00000 := 0x606060606060606",
        "MSR 0x258 IA32_MTRR_FIX16K_80000 := 0x606060606060606",
        "MSR 0x259 IA32_MTRR_FIX16K_A0000 := 0x505050505050505", "MSR 0x268 IA32_MTRR_FIX4K_C0000 := 0x505050505050505",
        "MSR 0x269 IA32_MTRR_FIX4K_C8000 := 0x505050505050505", "MSR 0x26a IA32_MTRR_FIX4K_D0000 := 0x505050505050505",
        "MSR 0x26b IA32_MTRR_FIX4K_D8000 := 0x505050505050505", "MSR 0x26c IA32_MTRR_FIX4K_E0000 := 0x505050505050505",
        "MSR 0x26d IA32_MTRR_FIX4K_E8000 := 0x505050505050505", "MSR 0x26e IA32_MTRR_FIX4K_F0000 := 0x505050505050505",
        "MSR 0x26f IA32_MTRR_FIX4K_F8000 := 0x505050505050505",
        // The eight pairs: seven planned ranges, the last disabled.
        "MSR 0x200 IA32_MTRR_PHYSBASE0 := 0xffd00005", "MSR 0x201 IA32_MTRR_PHYSMASK0 := 0xfffc00800",
        "MSR 0x202 IA32_MTRR_PHYSBASE1 := 0x6", "MSR 0x203 IA32_MTRR_PHYSMASK1 := 0xfc0000800",
        "MSR 0x204 IA32_MTRR_PHYSBASE2 := 0x40000006", "MSR 0x205 IA32_MTRR_PHYSMASK2 := 0xfe0000800",
        "MSR 0x206 IA32_MTRR_PHYSBASE3 := 0x60000006", "MSR 0x207 IA32_MTRR_PHYSMASK3 := 0xff0000800",
        "MSR 0x208 IA32_MTRR_PHYSBASE4 := 0x70000006", "MSR 0x209 IA32_MTRR_PHYSMASK4 := 0xff8000800",
        "MSR 0x20a IA32_MTRR_PHYSBASE5 := 0x78000006", "MSR 0x20b IA32_MTRR_PHYSMASK5 := 0xffc000800",
        "MSR 0x20c IA32_MTRR_PHYSBASE6 := 0x7b800000", "MSR 0x20d IA32_MTRR_PHYSMASK6 := 0xfff800800",
        "MSR 0x20e IA32_MTRR_PHYSBASE7 := 0x0", "MSR 0x20f IA32_MTRR_PHYSMASK7 := 0x0",
        // Enabled with default UC, then the caches back on as they were.
        "MSR 0x2ff IA32_MTRR_DEF_TYPE := 0xc00", "CR3 := 0x0", "WBINVD", "CR0 := 0x33", "CR4 := 0x680"};
    if (interruptsEnabled) {
      expected.push_back("STI");
    }
    // What follows the update: the engine status read masks interrupts around its port pair.
    std::vector<std::string> events = cpuEvents();
    ASSERT_GE(events.size(), expected.size());
    events.resize(expected.size());
    EXPECT_EQ(events, expected) << (interruptsEnabled ? "interrupts on" : "interrupts off");
    EXPECT_EQ((machine().cpu().eflags & 0x200) != 0, interruptsEnabled);
    EXPECT_EQ(machine().cpu().invalidates, 1u);
  }
}

}  // namespace
