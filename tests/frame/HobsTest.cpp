#include <cstring>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "PeiSupport.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedValues.h"
#include "report/Report.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

constexpr EFI_GUID kFirstName = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};
constexpr EFI_GUID kSecondName = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x02}};
constexpr EFI_GUID kAbsentName = {0xA0A0A0A0, 0xB1B1, 0xC2C2, {0xD3, 0xD3, 0xD3, 0xD3, 0xD3, 0xD3, 0xD3, 0xD3}};

uint8_t* at(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }
uint32_t addressOf(const void* pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)); }

void put(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}
void put(std::vector<uint8_t>& bytes, size_t offset, const void* data, size_t length) {
  std::memcpy(bytes.data() + offset, data, length);
}

// The list as the bench's own decoder reads it: address, type and length of each HOB.
using HobShape = std::tuple<uint32_t, uint16_t, uint16_t>;

class HobTest : public BenchTest {
 protected:
  EFI_HOB_HANDOFF_INFO_TABLE& handoff() { return *machine().pei().handoff(); }
  uint32_t endOfList() { return static_cast<uint32_t>(handoff().EfiEndOfHobList); }

  std::vector<HobShape> decodedList() {
    std::vector<HobShape> shapes;
    for (const sim::DecodedHob& hob : sim::decodeHobList(machine())) {
      shapes.emplace_back(hob.address, hob.type, hob.length);
    }
    return shapes;
  }

  // The status of every CreateHob call since the mark.
  std::vector<uint64_t> createHobStatusesSinceMark() {
    std::vector<uint64_t> statuses;
    for (const sim::TraceEntry& entry : accessesSinceMark(sim::Space::Service)) {
      if (std::strcmp(entry.name, "CreateHob") == 0) {
        statuses.push_back(entry.value);
      }
    }
    return statuses;
  }

  // Takes every byte between the end of the HOB list and the top of free memory:
  // nearly all of it as pages, the rest as one HOB that ends exactly at the top.
  void exhaustMemory() {
    sim::PeiFoundation& pei = machine().pei();
    uint64_t free = handoff().EfiFreeMemoryTop - handoff().EfiFreeMemoryBottom;
    EFI_PHYSICAL_ADDRESS pages = 0;
    ASSERT_EQ(pei.allocatePages(published::EfiBootServicesData, static_cast<UINTN>((free - 48) / 4096), &pages),
              published::EFI_SUCCESS);
    uint32_t rest = static_cast<uint32_t>(handoff().EfiFreeMemoryTop) - endOfList() - 8;
    void* filler = nullptr;
    ASSERT_EQ(pei.createHob(published::EFI_HOB_TYPE_UNUSED, static_cast<uint16_t>(rest), &filler),
              published::EFI_SUCCESS);
    ASSERT_EQ(endOfList() + 8, handoff().EfiFreeMemoryTop);
  }
};

//
// Builders.
//

struct BuilderCase {
  const char* name;
  std::function<void*()> build;  // returns what the builder returns, null for the void builders
  uint16_t type;
  uint16_t length;                                    // as the list holds it, rounded up to 8
  std::optional<uint32_t> result;                     // offset of the returned pointer from the new HOB
  std::function<void(std::vector<uint8_t>&)> fields;  // the HOB's bytes after the header
};

const uint8_t kPayload[13] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

const BuilderCase kBuilderCases[] = {
    {"GuidHob", [] { return AddGuidHob(&kFirstName, 5); }, published::EFI_HOB_TYPE_GUID_EXTENSION, 32, 24,
     [](auto& b) { put(b, 8, &kFirstName, sizeof kFirstName); }},
    {"GuidHobWithoutData", [] { return AddGuidHob(&kSecondName, 0); }, published::EFI_HOB_TYPE_GUID_EXTENSION, 24, 24,
     [](auto& b) { put(b, 8, &kSecondName, sizeof kSecondName); }},
    {"GuidDataHob", [] { return AddGuidDataHob(&kSecondName, kPayload, sizeof kPayload); },
     published::EFI_HOB_TYPE_GUID_EXTENSION, 40, 24,
     [](auto& b) {
       put(b, 8, &kSecondName, sizeof kSecondName);
       put(b, 24, kPayload, sizeof kPayload);
     }},
    {"ResourceDescriptorAbove4GiB",
     [] {
       return AddResourceDescriptorHob(published::EFI_RESOURCE_MEMORY_MAPPED_IO, 0x1'2345'6000ull, 0x2'0000'1000ull),
              nullptr;
     },
     published::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48, std::nullopt,
     [](auto& b) {
       // No owner: the GUID is all zero.
       put(b, 8, uint64_t{0}, 8);
       put(b, 16, uint64_t{0}, 8);
       put(b, 24, published::EFI_RESOURCE_MEMORY_MAPPED_IO, 4);
       put(b, 28, 0x403, 4);
       put(b, 32, 0x1'2345'6000ull, 8);
       put(b, 40, 0x2'0000'1000ull, 8);
     }},
    {"FirmwareVolume", [] { return AddFvHob(0x1'FFD0'0000ull, 0x3'0000'0000ull), nullptr; }, published::EFI_HOB_TYPE_FV,
     24, std::nullopt,
     [](auto& b) {
       put(b, 8, 0x1'FFD0'0000ull, 8);
       put(b, 16, 0x3'0000'0000ull, 8);
     }},
    {"MemoryAllocation",
     [] { return AddMemoryAllocationHob(0x1'0000'0000ull, 0x10'0000ull, published::EfiRuntimeServicesData), nullptr; },
     published::EFI_HOB_TYPE_MEMORY_ALLOCATION, 48, std::nullopt,
     [](auto& b) {
       // No name, and the reserved bytes cleared.
       put(b, 8, uint64_t{0}, 8);
       put(b, 16, uint64_t{0}, 8);
       put(b, 44, uint64_t{0}, 4);
       put(b, 24, 0x1'0000'0000ull, 8);
       put(b, 32, 0x10'0000ull, 8);
       put(b, 40, published::EfiRuntimeServicesData, 4);
     }},
    {"Cpu", [] { return CreateHobOfType(published::EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU)); },
     published::EFI_HOB_TYPE_CPU, 16, 0, [](auto&) {}},
};

class HobBuilders : public HobTest, public ::testing::WithParamInterface<BuilderCase> {};

TEST_P(HobBuilders, AppendOneHobWithItsFieldsAndNothingElse) {
  const BuilderCase& c = GetParam();
  boot();
  uint32_t end = endOfList();
  void* result = run([&] { return c.build(); });

  // The new HOB takes the place of the end-of-list HOB, which follows it.
  EXPECT_EQ(decodedList(), (std::vector<HobShape>{{sim::pei_layout::kHobListBase, published::EFI_HOB_TYPE_HANDOFF, 56},
                                                  {end, c.type, c.length},
                                                  {end + c.length, published::EFI_HOB_TYPE_END_OF_HOB_LIST, 8}}));
  // Every byte is the generic header the Foundation fills, a field the builder sets,
  // or still the Foundation's 0xCC of memory nobody cleared.
  std::vector<uint8_t> expected(c.length, 0xCC);
  put(expected, 0, c.type, 2);
  put(expected, 2, c.length, 2);
  put(expected, 4, uint64_t{0}, 4);
  c.fields(expected);
  EXPECT_EQ(std::vector<uint8_t>(at(end), at(end) + c.length), expected);
  // The GUID builders return the data right behind the 24-byte header, the generic
  // builder the HOB itself.
  if (c.result) {
    EXPECT_EQ(addressOf(result), end + *c.result);
  }
}

INSTANTIATE_TEST_SUITE_P(Hob, HobBuilders, ::testing::ValuesIn(kBuilderCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct GuidLengthCase {
  const char* name;
  uint32_t dataLength;
  bool created;
  // The HOB length each builder asks CreateHob for; none when the length cannot be
  // said in 16 bits, and then the PEI Foundation is not asked at all.
  std::optional<uint16_t> asked;
};

const GuidLengthCase kGuidLengthCases[] = {
    {"LargestThatFits", 0xFFFF - 24 - 7, true, 0xFFF8},    // 24 + data rounds up to 0xFFF8
    {"RoundsPast16Bits", 0xFFFF - 24 - 6, false, 0xFFF9},  // fits 16 bits, but not once rounded to 8
    {"HeaderPlusDataIs0xFFFF", 0xFFFF - 24, false, 0xFFFF},
    {"OnePast16Bits", 0xFFFF - 24 + 1, false, std::nullopt},
    {"Is64KiB", 0x10000, false, std::nullopt},
    {"WrapsWithTheHeader", 0xFFFFFFF0, false, std::nullopt},
};

class HobGuidLength : public HobTest, public ::testing::WithParamInterface<GuidLengthCase> {};

TEST_P(HobGuidLength, DataThatCannotFitAHobLengthCreatesNothing) {
  const GuidLengthCase& c = GetParam();
  boot();
  static uint8_t data[0x10000];
  std::memset(data, 0x5A, sizeof data);
  std::vector<HobShape> before = decodedList();
  uint32_t end = endOfList();
  mark();

  void* bare = run([&] { return AddGuidHob(&kFirstName, c.dataLength); });
  void* filled = run([&] { return AddGuidDataHob(&kSecondName, data, c.dataLength); });

  std::vector<std::string> requests;
  for (const sim::TraceEntry& entry : accessesSinceMark(sim::Space::Service)) {
    if (std::strcmp(entry.name, "CreateHob") == 0) {
      requests.emplace_back(entry.detail);
    }
  }
  std::vector<std::string> expectedRequests;
  if (c.asked) {
    char request[40];
    std::snprintf(request, sizeof request, "type 0x4, 0x%x bytes", *c.asked);
    expectedRequests.assign(2, request);
  }
  EXPECT_EQ(requests, expectedRequests);

  if (c.created) {
    // Both HOBs exist with their whole data; the filled one has the caller's bytes.
    uint16_t length = static_cast<uint16_t>((24 + c.dataLength + 7) & ~7u);
    EXPECT_EQ(addressOf(bare), end + 24);
    EXPECT_EQ(addressOf(filled), end + length + 24);
    EXPECT_EQ(decodedList().at(2), (HobShape{end + length, published::EFI_HOB_TYPE_GUID_EXTENSION, length}));
    EXPECT_EQ(std::memcmp(filled, data, c.dataLength), 0);
  } else {
    // Nothing is returned and the list is as it was.
    EXPECT_EQ(bare, nullptr);
    EXPECT_EQ(filled, nullptr);
    EXPECT_EQ(decodedList(), before);
    EXPECT_EQ(endOfList(), end);
  }
}

INSTANTIATE_TEST_SUITE_P(Hob, HobGuidLength, ::testing::ValuesIn(kGuidLengthCases),
                         [](const auto& info) { return std::string(info.param.name); });

class HobBuildersOutOfSpace : public HobTest {};

TEST_F(HobBuildersOutOfSpace, CreateNothingAndTheWalkersStillWork) {
  boot();
  void* named = run([] { return AddGuidDataHob(&kFirstName, kPayload, sizeof kPayload); });
  ASSERT_NE(named, nullptr);
  exhaustMemory();
  std::vector<HobShape> before = decodedList();
  uint32_t end = endOfList();
  mark();

  void* results[] = {
      run([] { return AddGuidHob(&kSecondName, 8); }),
      run([] { return AddGuidDataHob(&kSecondName, kPayload, sizeof kPayload); }),
      run([] { return CreateHobOfType(published::EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU)); }),
  };
  run([] {
    AddResourceDescriptorHob(published::EFI_RESOURCE_SYSTEM_MEMORY, 0, 0x1000);
    AddFvHob(0xFFD00000, 0x1000);
    AddMemoryAllocationHob(0x20000000, 0x1000, published::EfiBootServicesData);
  });

  // Each builder asked once, was refused, and returned null without writing.
  for (void* result : results) {
    EXPECT_EQ(result, nullptr);
  }
  EXPECT_EQ(createHobStatusesSinceMark(), std::vector<uint64_t>(6, published::EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(decodedList(), before);
  EXPECT_EQ(endOfList(), end);

  // The HOBs made before memory ran out are still found, and the walk still ends.
  auto* first = run([] { return GetFirstHob(); });
  EXPECT_EQ(run([] { return FindFirstGuidHob(&kFirstName); }), at(addressOf(named) - 24));
  EXPECT_NE(run([&] { return FindNextHob(published::EFI_HOB_TYPE_MEMORY_ALLOCATION, first); }), nullptr);
  EXPECT_EQ(run([] { return FindFirstGuidHob(&kSecondName); }), nullptr);
  EXPECT_EQ(run([&] { return FindNextHob(published::EFI_HOB_TYPE_CPU, first); }), nullptr);
}

//
// Walkers.
//

enum class Search { Type, NextGuid, FirstGuid };
constexpr int kNone = -1;

struct WalkCase {
  const char* name;
  Search search;
  uint16_t type;
  const EFI_GUID* guid;
  int start;     // index of the HOB the search starts at (not used by FirstGuid)
  int expected;  // index of the HOB found, kNone for null
};

// The list of the walk tests, by index:
// 0 handoff, 1 GUID first, 2 resource, 3 GUID second, 4 GUID first, 5 FV, 6 end of list.
const WalkCase kWalkCases[] = {
    {"TypeFromHead", Search::Type, published::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, nullptr, 0, 2},
    {"TypeIncludesTheStart", Search::Type, published::EFI_HOB_TYPE_GUID_EXTENSION, nullptr, 1, 1},
    {"TypeAfterTheStart", Search::Type, published::EFI_HOB_TYPE_GUID_EXTENSION, nullptr, 2, 3},
    {"HandoffIsTheHead", Search::Type, published::EFI_HOB_TYPE_HANDOFF, nullptr, 0, 0},
    {"LastHobOfTheList", Search::Type, published::EFI_HOB_TYPE_FV, nullptr, 0, 5},
    {"TypeNotInList", Search::Type, published::EFI_HOB_TYPE_CPU, nullptr, 0, kNone},
    {"TypeOnlyBeforeStart", Search::Type, published::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, nullptr, 3, kNone},
    {"EndOfListIsNeverReturned", Search::Type, published::EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr, 0, kNone},
    {"StartAtEndOfList", Search::Type, published::EFI_HOB_TYPE_GUID_EXTENSION, nullptr, 6, kNone},
    {"NextGuidSkipsOtherNames", Search::NextGuid, 0, &kFirstName, 2, 4},
    {"NextGuidFromNonGuidHob", Search::NextGuid, 0, &kSecondName, 0, 3},
    {"NextGuidPastLastInstance", Search::NextGuid, 0, &kFirstName, 5, kNone},
    {"FirstGuid", Search::FirstGuid, 0, &kFirstName, 0, 1},
    {"FirstGuidOfSecondName", Search::FirstGuid, 0, &kSecondName, 0, 3},
    {"FirstGuidAbsent", Search::FirstGuid, 0, &kAbsentName, 0, kNone},
};

class HobWalk : public HobTest, public ::testing::WithParamInterface<WalkCase> {
 protected:
  std::vector<uint8_t*> buildList() {
    std::vector<uint8_t*> hobs;
    run([&] {
      hobs.push_back(static_cast<uint8_t*>(GetFirstHob()));
      hobs.push_back(static_cast<uint8_t*>(AddGuidHob(&kFirstName, 4)) - 24);
      AddResourceDescriptorHob(published::EFI_RESOURCE_IO, 0, 0x10000);
      hobs.push_back(at(endOfList() - 48));
      hobs.push_back(static_cast<uint8_t*>(AddGuidHob(&kSecondName, 4)) - 24);
      hobs.push_back(static_cast<uint8_t*>(AddGuidHob(&kFirstName, 12)) - 24);
      AddFvHob(0xFFD00000, 0x300000);
      hobs.push_back(at(endOfList() - 24));
      hobs.push_back(at(endOfList()));
    });
    return hobs;
  }

  void* search(const WalkCase& c, const std::vector<uint8_t*>& hobs) {
    return run([&]() -> void* {
      switch (c.search) {
        case Search::Type: return FindNextHob(c.type, hobs[c.start]);
        case Search::NextGuid: return FindNextGuidHob(c.guid, hobs[c.start]);
        case Search::FirstGuid: return FindFirstGuidHob(c.guid);
      }
      return nullptr;
    });
  }
};

TEST_P(HobWalk, FindsTheFirstMatchFromTheStartAndNullAtTheEnd) {
  const WalkCase& c = GetParam();
  boot();
  std::vector<uint8_t*> hobs = buildList();
  ASSERT_EQ(sim::decodeHobList(machine()).size(), hobs.size());
  // The list starts at the handoff HOB.
  EXPECT_EQ(hobs[0], at(sim::pei_layout::kHobListBase));

  void* found = search(c, hobs);
  // The search returns the first matching HOB at or after the start, or null.
  EXPECT_EQ(found, c.expected == kNone ? nullptr : hobs[c.expected]);
}

INSTANTIATE_TEST_SUITE_P(Hob, HobWalk, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

//
// Corrupt lists.
//

constexpr EFI_GUID kDecoyName = {0xDEC0DEC0, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

struct CorruptCase {
  const char* name;
  // The length written into the middle HOB, from its address and the first
  // address past the end-of-list HOB.
  uint16_t (*length)(uint32_t hob, uint32_t limit);
};

const CorruptCase kCorruptCases[] = {
    {"ZeroLength", [](uint32_t, uint32_t) -> uint16_t { return 0; }},
    {"ShorterThanHeader", [](uint32_t, uint32_t) -> uint16_t { return 4; }},
    {"OneByteShortOfHeader", [](uint32_t, uint32_t) -> uint16_t { return 7; }},
    {"RunsPastEndOntoDecoy", [](uint32_t hob, uint32_t limit) { return static_cast<uint16_t>(limit + 8 - hob); }},
    {"Largest", [](uint32_t, uint32_t) -> uint16_t { return 0xFFF8; }},
};

class HobCorrupt : public HobTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(HobCorrupt, ABadLengthEndsTheWalkThere) {
  const CorruptCase& c = GetParam();
  boot();
  uint8_t* before = nullptr;
  uint8_t* middle = nullptr;
  run([&] {
    before = static_cast<uint8_t*>(AddGuidHob(&kFirstName, 8)) - 24;
    middle = static_cast<uint8_t*>(AddGuidHob(&kSecondName, 8)) - 24;
    AddFvHob(0xFFD00000, 0x300000);
  });
  uint32_t limit = endOfList() + 8;
  // A well-formed GUID HOB just past the list, which a walk that overruns would find.
  uint8_t* decoy = at(limit + 8);
  std::memset(at(limit), 0, 8 + 32);
  EFI_HOB_GUID_TYPE decoyHob{{published::EFI_HOB_TYPE_GUID_EXTENSION, 32, 0}, kDecoyName};
  std::memcpy(decoy, &decoyHob, sizeof decoyHob);
  uint16_t length = c.length(addressOf(middle), limit);
  std::memcpy(middle + 2, &length, sizeof length);

  // HOBs before the bad one are still found.
  EXPECT_EQ(run([] { return FindFirstGuidHob(&kFirstName); }), before);
  // The bad HOB and everything after it are not, and nothing past the list is.
  EXPECT_EQ(run([] { return FindFirstGuidHob(&kSecondName); }), nullptr);
  EXPECT_EQ(run([] { return FindNextHob(published::EFI_HOB_TYPE_FV, GetFirstHob()); }), nullptr);
  EXPECT_EQ(run([] { return FindFirstGuidHob(&kDecoyName); }), nullptr);
  EXPECT_EQ(run([&] { return FindNextHob(published::EFI_HOB_TYPE_GUID_EXTENSION, middle); }), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Hob, HobCorrupt, ::testing::ValuesIn(kCorruptCases),
                         [](const auto& info) { return std::string(info.param.name); });

class HobCorruptShortGuid : public HobTest {};

TEST_F(HobCorruptShortGuid, IsNotMatchedOnBytesPastTheList) {
  boot();
  // A GUID HOB of only a generic header, the last before the end-of-list HOB: its
  // name would lie over the end-of-list HOB and the 8 bytes past the list.
  void* shortHob = nullptr;
  ASSERT_EQ(machine().pei().createHob(published::EFI_HOB_TYPE_GUID_EXTENSION, 8, &shortHob), published::EFI_SUCCESS);
  uint32_t end = endOfList();
  ASSERT_EQ(end, addressOf(shortHob) + 8);
  // The name that those 16 bytes spell, with the bytes past the list chosen to match.
  EFI_GUID spelled{};
  std::memcpy(&spelled, at(end), 8);
  const uint8_t pastTheList[8] = {0x70, 0x61, 0x73, 0x74, 0x6C, 0x69, 0x73, 0x74};
  std::memcpy(at(end + 8), pastTheList, 8);
  std::memcpy(reinterpret_cast<uint8_t*>(&spelled) + 8, pastTheList, 8);

  // A walk never matches a name that is not inside the HOB it reads.
  EXPECT_EQ(run([&] { return FindFirstGuidHob(&spelled); }), nullptr);
}

class HobBounds : public HobTest {};

// The soundness bounds are inclusive: a HOB of only its 8-byte header is a HOB, and a
// HOB that ends exactly at the first address past the end-of-list HOB lies inside the
// list.
TEST_F(HobBounds, AHeaderOnlyHobAndAHobEndingAtTheLimitAreInsideTheList) {
  boot();
  void* headerOnly = nullptr;
  uint8_t* named = nullptr;
  uint8_t* volume = nullptr;
  run([&] {
    ASSERT_EQ(machine().pei().createHob(published::EFI_HOB_TYPE_CPU, 8, &headerOnly), published::EFI_SUCCESS);
    named = static_cast<uint8_t*>(AddGuidHob(&kFirstName, 8)) - 24;
    AddFvHob(0xFFD00000, 0x300000);
    volume = at(endOfList() - 24);
  });
  void* first = run([] { return GetFirstHob(); });
  // Walked over and found, whether the search is for it or for what lies behind it.
  EXPECT_EQ(run([&] { return FindNextHob(published::EFI_HOB_TYPE_CPU, first); }), headerOnly);
  EXPECT_EQ(run([] { return FindFirstGuidHob(&kFirstName); }), named);

  // The firmware-volume HOB grown over the end-of-list HOB ends exactly at the limit.
  uint16_t covering = 24 + 8;
  std::memcpy(volume + 2, &covering, sizeof covering);
  EXPECT_EQ(run([&] { return FindNextHob(published::EFI_HOB_TYPE_FV, first); }), volume);

  // Put back, with the end-of-list HOB made a CPU HOB: the 8 bytes before the limit
  // hold a HOB of its own.
  uint16_t own = 24;
  std::memcpy(volume + 2, &own, sizeof own);
  uint16_t cpu = published::EFI_HOB_TYPE_CPU;
  std::memcpy(at(endOfList()), &cpu, sizeof cpu);
  EXPECT_EQ(run([&] { return FindNextHob(published::EFI_HOB_TYPE_CPU, named); }), at(endOfList()));
}

}  // namespace
