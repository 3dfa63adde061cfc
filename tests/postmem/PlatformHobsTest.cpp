#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SetupConfig.h"
#include "devices/Chipset.h"
#include "pi/PublishedValues.h"
#include "postmem/PostMemoryFixture.h"
#include "support/AccessSequence.h"
#include "support/Setup.h"

namespace {

using namespace postmem_test;
using bench_test::ioRead;
using bench_test::ioWrite;

constexpr uint16_t kPm1Status = 0x400;
constexpr uint16_t kPm1Control = 0x404;

// The two default tables as (type, pages) pairs, each ended by type 14.
const std::vector<uint32_t> kTableA = {9, 0x40,   10, 0x70,   0, 0x28,  6, 0x200, 5,  0x60,
                                       3, 0x1000, 4,  0x2500, 1, 0x200, 2, 0x100, 14, 0};
const std::vector<uint32_t> kTableB = {9, 0x40,   10, 0x100,  0, 0x281C, 6, 0x300, 5,  0x90,
                                       3, 0x1000, 4,  0x2500, 1, 0x200,  2, 0x100, 14, 0};

std::vector<uint8_t> bytesOf(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

// The name of the memory type information HOB and the vendor of its variable,
// {4C19049F-4137-4DD3-9C10-8B97A83FFDFA}.
constexpr EFI_GUID kMemoryTypeInformationName = {
    0x4C19049F, 0x4137, 0x4DD3, {0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA}};

sim::VariableSpec memoryTypeVariable(size_t size) {
  sim::VariableSpec variable{u"MemoryTypeInformation", kMemoryTypeInformationName, std::vector<uint8_t>(size)};
  for (size_t i = 0; i < size; i++) {
    variable.data[i] = static_cast<uint8_t>(0x30 + i);
  }
  return variable;
}

// One HOB the hook added, in words: what it is and the fields that matter.
std::string resource(uint32_t type, uint64_t base, uint64_t length) {
  return "resource type " + std::to_string(type) + " " + hex(base) + "+" + hex(length) + " attributes 0x403";
}
std::string allocation(uint64_t base, uint64_t length) {
  return "allocation " + hex(base) + "+" + hex(length) + " type 1, name zero";
}
std::vector<std::string> range(uint64_t base, uint64_t length) {
  return {resource(published::EFI_RESOURCE_MEMORY_MAPPED_IO, base, length), allocation(base, length)};
}
std::string volume(uint64_t base, uint64_t length) { return "volume " + hex(base) + "+" + hex(length); }
std::string cpu(unsigned memoryBits) { return "cpu " + std::to_string(memoryBits) + " memory bits, 16 I/O bits"; }
const std::string kMemoryTypes = "memory type information";
// The requests for a resource descriptor and a memory allocation HOB.
const std::string kResourceHob = "CreateHob type 0x3, 0x30 bytes";
const std::string kAllocationHob = "CreateHob type 0x2, 0x30 bytes";

// Every HOB that follows the memory type information on a boot that is not an S3
// resume; the PCI Express window is the platform record's.
std::vector<std::string> platformHobs(unsigned memoryBits, uint64_t windowBase = 0xE0000000,
                                      uint64_t windowSize = 0x4000000) {
  std::vector<std::string> hobs = {kMemoryTypes};
  for (auto [base, length] : std::initializer_list<std::pair<uint64_t, uint64_t>>{
           {0xFED1C000, 0x1000},
           {0xFED03000, 0x1000},
           {0xFED0C000, 0x4000},
           {0xFED08000, 0x1000},
           {0xFED01000, 0x1000},
           {0xFEF00000, 0x100000},
           {0xFEE00000, 0x1000},      // local interrupt controller
           {0xFEC00000, 0x1000},      // I/O interrupt controller
           {windowBase, windowSize},  // PCI Express configuration window from the record
       }) {
    for (const std::string& hob : range(base, length)) {
      hobs.push_back(hob);
    }
  }
  hobs.push_back(resource(published::EFI_RESOURCE_FIRMWARE_DEVICE, 0xFFD00000, 0x300000));
  hobs.push_back(volume(0xFFD00000, 0x300000));
  hobs.push_back(cpu(memoryBits));
  return hobs;
}

class PlatformHobs : public PostMemoryTest {
 protected:
  // The machine after the pre-memory and early hooks, which leave the platform record
  // and the chipset's base-address registers; the mark is set after them.
  void bootToPostMemory(const std::function<void(sim::Board&)>& describe = {}) {
    boot(describe);
    ASSERT_EQ(run([] { return PreMemoryInit(); }), published::EFI_SUCCESS);
    ASSERT_EQ(run([] { return EarlyPlatformInit(); }), published::EFI_SUCCESS);
    firstNewHob_ = static_cast<uint32_t>(machine().pei().handoff()->EfiEndOfHobList);
    mark();
  }

  // The power button pressed after the early hook cleared the status bits.
  void pressPowerButton() { machine().chipset().acpi().set(sim::acpi::PM1_STS, 0x0100); }

  EFI_STATUS buildPlatformHobs(EFI_BOOT_MODE bootMode) {
    return run([&] { return BuildPlatformHobs(&bootMode); });
  }

  // The HOBs added since the mark, pool allocations left out, as the bench's decoder walks them.
  std::vector<std::string> newHobs() {
    std::vector<std::string> found;
    for (const sim::DecodedHob& decoded : sim::decodeHobList(machine())) {
      if (decoded.address < firstNewHob_ || decoded.type == published::EFI_HOB_TYPE_MEMORY_POOL ||
          decoded.type == published::EFI_HOB_TYPE_END_OF_HOB_LIST) {
        continue;
      }
      const auto* hob = static_cast<const uint8_t*>(machine().memory().translate(decoded.address));
      found.push_back(describe(decoded.type, hob));
    }
    return found;
  }

  // Since the mark, in order: the memory-mapped reads, the CPUID leaves asked and the
  // HOBs asked for, as the PEI Foundation's trace details them.
  std::vector<std::string> hardwareAndHobs() {
    std::vector<std::string> lines;
    for (const sim::TraceEntry& e : accessesSinceMark()) {
      if (e.space == sim::Space::Mmio && !e.write) {
        lines.push_back("read " + hex(e.address));
      } else if (e.space == sim::Space::Cpuid) {
        lines.push_back("cpuid " + hex(e.address));
      } else if (e.space == sim::Space::Service && std::strcmp(e.name, "CreateHob") == 0) {
        lines.push_back("CreateHob " + std::string(e.detail));
      }
    }
    return lines;
  }

  // The data of the memory type information HOB.
  std::optional<std::vector<uint8_t>> memoryTypeInformation() {
    for (const uint8_t* hob : hobsOfType(published::EFI_HOB_TYPE_GUID_EXTENSION)) {
      auto* guidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
      if (std::memcmp(&guidHob->Name, &kMemoryTypeInformationName, sizeof(EFI_GUID)) == 0) {
        const uint8_t* data = hob + sizeof(EFI_HOB_GUID_TYPE);
        return std::vector<uint8_t>(data, data + guidHob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE));
      }
    }
    return std::nullopt;
  }

 private:
  static std::string describe(uint16_t type, const uint8_t* hob) {
    switch (type) {
      case published::EFI_HOB_TYPE_GUID_EXTENSION: {
        auto* guidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
        bool memoryTypes = std::memcmp(&guidHob->Name, &kMemoryTypeInformationName, sizeof(EFI_GUID)) == 0;
        return memoryTypes ? kMemoryTypes : "another GUID HOB";
      }
      case published::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: {
        auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
        return "resource type " + std::to_string(r->ResourceType) + " " + hex(r->PhysicalStart) + "+" +
               hex(r->ResourceLength) + " attributes " + hex(r->ResourceAttribute);
      }
      case published::EFI_HOB_TYPE_MEMORY_ALLOCATION: {
        auto* a = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(hob);
        const EFI_GUID zero{};
        bool nameZero = std::memcmp(&a->Name, &zero, sizeof zero) == 0;
        return "allocation " + hex(a->MemoryBaseAddress) + "+" + hex(a->MemoryLength) + " type " +
               std::to_string(a->MemoryType) + (nameZero ? ", name zero" : ", name set");
      }
      case published::EFI_HOB_TYPE_FV: {
        auto* fv = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(hob);
        return volume(fv->BaseAddress, fv->Length);
      }
      case published::EFI_HOB_TYPE_CPU: {
        auto* c = reinterpret_cast<const EFI_HOB_CPU*>(hob);
        const uint8_t zero[6] = {};
        return "cpu " + std::to_string(c->SizeOfMemorySpace) + " memory bits, " + std::to_string(c->SizeOfIoSpace) +
               " I/O bits" + (std::memcmp(c->Reserved, zero, sizeof zero) == 0 ? "" : ", reserved bytes set");
      }
    }
    return "HOB of type " + hex(type);
  }

  uint32_t firstNewHob_ = 0;
};

struct SleepCase {
  const char* name;
  EFI_BOOT_MODE bootMode;
  uint16_t pm1Status;  // PWRBTN_STS is bit 8
  std::vector<std::string> pm1Accesses;
  bool powersOff;
};

TEST_F(PlatformHobs, TheBootModeAndThePowerButtonDecideTheSleepState) {
  // Sleep type 7 with SCI enable and the two top bits in PM1_CNT.
  constexpr uint16_t kPm1Control = 0xDC01;
  const std::vector<std::string> kClearSleepType = {"io R 404/2", "io W 404/2 C001"};
  const std::vector<std::string> kSoftOff = {"io R 400/2", "io W 400/2 100", "io W 404/2 1C00", "io W 404/2 3C00"};
  const SleepCase kCases[] = {
      {"one below S3 resume, button pressed", 0x10, 0x0100, kSoftOff, true},
      {"S3 resume, button pressed", published::BOOT_ON_S3_RESUME, 0x0100, kClearSleepType, false},
      {"flash update, button pressed", published::BOOT_ON_FLASH_UPDATE, 0x0100, kClearSleepType, false},
      {"one above flash update, button pressed", 0x13, 0x0100, kSoftOff, true},
      {"normal boot, button pressed", 0, 0x0100, kSoftOff, true},
      {"normal boot, button not pressed", 0, 0, {"io R 400/2"}, false},
      {"normal boot, every status bit but the button's", 0, 0xFEFF, {"io R 400/2"}, false},
  };
  for (const SleepCase& c : kCases) {
    bootToPostMemory([&](sim::Board& b) { b.bootMode = c.bootMode; });
    machine().chipset().acpi().set(sim::acpi::PM1_CNT, kPm1Control);
    machine().chipset().acpi().set(sim::acpi::PM1_STS, c.pm1Status);
    EFI_BOOT_MODE bootMode = c.bootMode;
    std::optional<sim::BootStop> stop = runUntilStop([&] { BuildPlatformHobs(&bootMode); });
    // S3 and flash-update boots clear SLP_TYP by a 16-bit read-modify-write and leave the
    // button's status alone; other boots with the button pressed clear its status, then
    // enter sleep type 7 and again with SLP_EN: soft off.
    EXPECT_TRUE(bench_test::sameAccesses(accessesSinceMark(sim::Space::Io), c.pm1Accesses)) << c.name;
    EXPECT_EQ(stop.has_value(), c.powersOff) << c.name;
    if (stop) {
      EXPECT_EQ(stop->outcome, sim::Outcome::PowerOff) << c.name;
      // Nothing is handed on.
      EXPECT_TRUE(newHobs().empty()) << c.name;
      continue;
    }
    // S3 gets only the memory type information; every other boot every HOB.
    EXPECT_EQ(newHobs(),
              c.bootMode == published::BOOT_ON_S3_RESUME ? std::vector<std::string>{kMemoryTypes} : platformHobs(36))
        << c.name;
  }
}

struct MemoryTypeCase {
  const char* name;
  std::function<void(sim::Board&)> describe;
  std::vector<uint8_t> expected;
};

TEST_F(PlatformHobs, TheMemoryTypeInformationComesFromItsVariableOrADefaultTable) {
  sim::VariableSpec variable72 = memoryTypeVariable(72);
  const MemoryTypeCase kCases[] = {
      {"variable of 72 bytes", [&](sim::Board& b) { b.variables.push_back(variable72); }, variable72.data},
      {"variable of 119 bytes", [](sim::Board& b) { b.variables.push_back(memoryTypeVariable(119)); },
       memoryTypeVariable(119).data},
      {"variable of 120 bytes", [](sim::Board& b) { b.variables.push_back(memoryTypeVariable(120)); },
       memoryTypeVariable(120).data},
      {"variable of 121 bytes, Setup bit 7 set",
       [](sim::Board& b) {
         b.variables = {bench_test::setupVariable({{bench_test::setup::kPlatformVariant, 0x80}}),
                        memoryTypeVariable(121)};
       },
       bytesOf(kTableB)},
      {"variable of 121 bytes, no Setup", [](sim::Board& b) { b.variables.push_back(memoryTypeVariable(121)); },
       bytesOf(kTableA)},
      {"no variable, Setup bit 7 set",
       [](sim::Board& b) {
         b.variables = {bench_test::setupVariable({{bench_test::setup::kPlatformVariant, 0x80}})};
       },
       bytesOf(kTableB)},
      {"no variable, Setup bits but 7 set",
       [](sim::Board& b) {
         b.variables = {bench_test::setupVariable({{bench_test::setup::kPlatformVariant, 0x7F}})};
       },
       bytesOf(kTableA)},
      {"no variable, no Setup", [](sim::Board&) {}, bytesOf(kTableA)},
      // "Setup" is read through a 700-byte buffer: a larger one is not read at all.
      {"no variable, Setup of 699 bytes with bit 7 set",
       [](sim::Board& b) {
         b.variables = {bench_test::setupVariable({{bench_test::setup::kPlatformVariant, 0x80}}, 699)};
       },
       bytesOf(kTableB)},
      {"no variable, Setup of 701 bytes with bit 7 set",
       [](sim::Board& b) {
         b.variables = {bench_test::setupVariable({{bench_test::setup::kPlatformVariant, 0x80}}, 701)};
       },
       bytesOf(kTableA)},
  };
  for (const MemoryTypeCase& c : kCases) {
    bootToPostMemory(c.describe);
    ASSERT_EQ(buildPlatformHobs(0), published::EFI_SUCCESS) << c.name;
    // Exactly the variable's bytes, or one of the two 80-byte tables, in a HOB asked for
    // with that length (the PEI Foundation rounds HOBs up to 8 bytes).
    std::optional<std::vector<uint8_t>> data = memoryTypeInformation();
    ASSERT_TRUE(data) << c.name;
    ASSERT_GE(data->size(), c.expected.size()) << c.name;
    data->resize(c.expected.size());
    EXPECT_EQ(data, c.expected) << c.name;
    std::vector<std::string> requests;
    for (const sim::TraceEntry& e : serviceCallsSinceMark("CreateHob")) {
      if (e.detail.starts_with("type 0x4,")) {
        requests.emplace_back(e.detail);
      }
    }
    EXPECT_EQ(requests, std::vector<std::string>{"type 0x4, " + hex(24 + c.expected.size()) + " bytes"}) << c.name;
    // The two reads, through buffers of 700 and 120 bytes.
    std::vector<std::string> reads;
    for (const sim::TraceEntry& e : serviceCallsSinceMark("GetVariable")) {
      reads.emplace_back(e.detail);
    }
    EXPECT_EQ(reads, (std::vector<std::string>{"\"Setup\" Setup vendor, buffer of 700 bytes",
                                               "\"MemoryTypeInformation\" MemoryTypeInformation, buffer of 120 bytes"}))
        << c.name;
  }
}

TEST_F(PlatformHobs, WithoutTheVariableServiceTableBIsUsed) {
  bootToPostMemory([](sim::Board& b) {
    b.variablePpi = false;
    b.variables = {memoryTypeVariable(72)};
  });
  ASSERT_EQ(buildPlatformHobs(0), published::EFI_SUCCESS);
  // No variable can be read: table B, and the rest of the HOBs as usual.
  EXPECT_EQ(memoryTypeInformation(), bytesOf(kTableB));
  EXPECT_EQ(newHobs(), platformHobs(36));
}

TEST_F(PlatformHobs, WithoutMemoryForSetupItCountsAsAllZero) {
  auto describe = [](sim::Board& b) {
    b.variables = {bench_test::setupVariable({{bench_test::setup::kPlatformVariant, 0x80}})};
  };
  // The allocation of the "Setup" buffer is the first one after the pre-memory hook.
  bootToPostMemory(describe);
  uint32_t allocationsBefore = machine().pei().allocationCount();
  bootToPostMemory([&](sim::Board& b) {
    describe(b);
    b.serviceFaults.fail(sim::Service::Allocation, allocationsBefore + 1);
  });
  ASSERT_EQ(buildPlatformHobs(0), published::EFI_SUCCESS);
  // Bit 7 is not seen: table A, and no variable read into a missing buffer.
  EXPECT_EQ(memoryTypeInformation(), bytesOf(kTableA));
  for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Service)) {
    EXPECT_EQ(e.detail.find("\"Setup\""), std::string::npos) << e.detail;
  }
}

TEST_F(PlatformHobs, ANormalBootDescribesTheChipsetRangesTheFlashAndTheProcessor) {
  bootToPostMemory();
  ASSERT_EQ(buildPlatformHobs(0), published::EFI_SUCCESS);
  // The pairs in table order, the flash as device and volume, then the CPU HOB.
  EXPECT_EQ(newHobs(), platformHobs(36));
  // Each chipset range's base-address register of 0:31.0 is read right before its two
  // HOBs; the address width is asked after the flash's HOBs, right before the CPU HOB.
  std::vector<std::string> expected = {
      "CreateHob type 0x7, 0x2c4 bytes",  // the 700-byte pool for "Setup", which the PEI Foundation keeps in a HOB
      "CreateHob type 0x4, 0x68 bytes",   // the memory types, table A
  };
  for (uint32_t reg : {0xF0u, 0x44u, 0x4Cu, 0x50u, 0x54u, 0x58u}) {
    expected.insert(expected.end(), {"read " + hex(0xE00F8000 + reg), kResourceHob, kAllocationHob});
  }
  for (int fixedRange = 0; fixedRange < 3; fixedRange++) {
    expected.insert(expected.end(), {kResourceHob, kAllocationHob});
  }
  expected.insert(expected.end(), {kResourceHob, "CreateHob type 0x5, 0x18 bytes", "cpuid 0x80000000",
                                   "cpuid 0x80000008", "CreateHob type 0x6, 0x10 bytes"});
  EXPECT_EQ(hardwareAndHobs(), expected);
}

struct BarCase {
  uint32_t reg;
  uint32_t value;  // what the register holds
  uint64_t base;   // the range's base: the value under the row's mask
  uint64_t length;
};

// Each register holds the lowest bit its mask keeps and every bit below it: the base
// keeps the one and drops the others.
const BarCase kBarCases[] = {
    {0xF0, 0xFED1C7FF, 0xFED1C400, 0x1000},    // AND 0xFFFFFC00
    {0x44, 0xFED033FF, 0xFED03200, 0x1000},    // AND 0xFFFFFE00
    {0x4C, 0xFED0FFFF, 0xFED0C000, 0x4000},    // AND 0xFFFFC000
    {0x50, 0xFED083FF, 0xFED08200, 0x1000},    // AND 0xFFFFFE00
    {0x54, 0xFED013FF, 0xFED01200, 0x1000},    // AND 0xFFFFFE00
    {0x58, 0xFEFFFFFF, 0xFEF00000, 0x100000},  // AND 0xFFF00000
};

TEST_F(PlatformHobs, EachChipsetRangeIsItsRegisterUnderTheMaskOfItsRow) {
  bootToPostMemory();
  for (const BarCase& c : kBarCases) {
    machine().chipset().lpc().set(c.reg, c.value);
  }
  ASSERT_EQ(buildPlatformHobs(0), published::EFI_SUCCESS);
  std::vector<std::string> hobs = newHobs();
  ASSERT_GE(hobs.size(), 1 + 2 * std::size(kBarCases));
  for (size_t row = 0; row < std::size(kBarCases); row++) {
    const BarCase& c = kBarCases[row];
    EXPECT_EQ(std::vector<std::string>(hobs.begin() + 1 + 2 * row, hobs.begin() + 3 + 2 * row), range(c.base, c.length))
        << hex(c.reg);
  }
}

struct CpuCase {
  const char* name;
  uint32_t largestExtendedLeaf;
  uint32_t addressSizes;
  unsigned memoryBits;
};

TEST_F(PlatformHobs, TheMemorySpaceWidthComesFromTheAddressSizeLeafWhenThereIsOne) {
  const CpuCase kCases[] = {
      {"36-bit default", 0x80000008, 0x00003024, 36},
      {"39-bit", 0x80000008, 0x00003027, 39},
      {"largest leaf 0x80000004", 0x80000004, 0x00003024, 32},
      {"largest leaf one below the address-size leaf", 0x80000007, 0x00003027, 32},
      {"largest leaf one above the address-size leaf", 0x80000009, 0x00003027, 39},
  };
  for (const CpuCase& c : kCases) {
    bootToPostMemory([&](sim::Board& b) {
      b.cpuid[0x80000000].eax = c.largestExtendedLeaf;
      b.cpuid[0x80000008].eax = c.addressSizes;
    });
    ASSERT_EQ(buildPlatformHobs(0), published::EFI_SUCCESS) << c.name;
    EXPECT_EQ(newHobs().back(), cpu(c.memoryBits)) << c.name;
    // The address-size leaf is not asked when the processor does not have it.
    bool asked = false;
    for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Cpuid)) {
      asked = asked || e.address == 0x80000008;
    }
    EXPECT_EQ(asked, c.largestExtendedLeaf >= 0x80000008) << c.name;
  }
}

// PLATFORM_INFO_HOB {1E2ACC41-E26A-483D-AFC7-A056C34E087B}; its record holds the PCI
// Express window's base (u64) at byte 0x2D and its length (u32) at byte 0x35.
constexpr EFI_GUID kPlatformInfoHob = {0x1E2ACC41, 0xE26A, 0x483D, {0xAF, 0xC7, 0xA0, 0x56, 0xC3, 0x4E, 0x08, 0x7B}};
constexpr size_t kRecordSize = 0xF1;
constexpr size_t kWindowBase = 0x2D;
constexpr size_t kWindowSize = 0x35;

struct WindowCase {
  const char* name;
  bool inTheFirstRecord;  // else in a second record, after the first
};

TEST_F(PlatformHobs, ThePciExpressWindowIsTheFirstPlatformRecordsOwn) {
  constexpr uint64_t kBase = 0xD0000000;
  constexpr uint32_t kSize = 0x10000000;
  for (const WindowCase& c :
       {WindowCase{"another window in the record", true}, WindowCase{"another window in a second record", false}}) {
    bootToPostMemory();
    uint8_t* record = nullptr;
    for (const uint8_t* hob : hobsOfType(published::EFI_HOB_TYPE_GUID_EXTENSION)) {
      if (std::memcmp(&reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob)->Name, &kPlatformInfoHob, sizeof(EFI_GUID)) ==
          0) {
        record = const_cast<uint8_t*>(hob) + sizeof(EFI_HOB_GUID_TYPE);
        break;
      }
    }
    ASSERT_NE(record, nullptr);
    if (!c.inTheFirstRecord) {
      void* hob = nullptr;
      ASSERT_EQ(machine().pei().createHob(published::EFI_HOB_TYPE_GUID_EXTENSION,
                                          static_cast<uint16_t>(sizeof(EFI_HOB_GUID_TYPE) + kRecordSize), &hob),
                published::EFI_SUCCESS);
      static_cast<EFI_HOB_GUID_TYPE*>(hob)->Name = kPlatformInfoHob;
      uint8_t* second = static_cast<uint8_t*>(hob) + sizeof(EFI_HOB_GUID_TYPE);
      std::memcpy(second, record, kRecordSize);
      record = second;
    }
    std::memcpy(record + kWindowBase, &kBase, sizeof kBase);
    std::memcpy(record + kWindowSize, &kSize, sizeof kSize);
    ASSERT_EQ(buildPlatformHobs(0), published::EFI_SUCCESS) << c.name;
    // The window of the first record found; a later one is not looked at.
    std::vector<std::string> expected = c.inTheFirstRecord ? platformHobs(36, kBase, kSize) : platformHobs(36);
    if (!c.inTheFirstRecord) {
      expected.insert(expected.begin(), "another GUID HOB");  // the second record itself
    }
    EXPECT_EQ(newHobs(), expected) << c.name;
  }
}

TEST_F(PlatformHobs, WithoutThePlatformRecordNothingIsDone) {
  boot([](sim::Board& b) { b.pm1Status = 0x0100; });
  uint32_t end = static_cast<uint32_t>(machine().pei().handoff()->EfiEndOfHobList);
  mark();
  // EFI_UNSUPPORTED before any register, sleep state or HOB is touched.
  EXPECT_EQ(buildPlatformHobs(0), published::EFI_UNSUPPORTED);
  EXPECT_TRUE(accessesSinceMark(sim::Space::Io).empty());
  EXPECT_TRUE(accessesSinceMark(sim::Space::Mmio).empty());
  EXPECT_TRUE(accessesSinceMark(sim::Space::Cpuid).empty());
  EXPECT_EQ(machine().pei().handoff()->EfiEndOfHobList, end);
}

}  // namespace
