#include <cstring>

#include "PeiSupport.h"
#include "PlatformInfo.h"
#include "devices/PciFunctions.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "premem/Callbacks.h"
#include "support/BenchTest.h"
#include "support/Setup.h"

namespace {

using namespace bench_test;

// The control bytes every table holds.
const std::vector<uint8_t> kControlBytes = {0xB1, 0x82, 0xFF, 0xBF, 0xFF, 0x80};

// Byte i of the block the SMBus device holds before the callback.
uint8_t blockPattern(size_t i) { return static_cast<uint8_t>(0x40 + i); }
// Neighbouring bytes differ, so a shifted, short or misplaced copy shows up. Byte 4 is 0x44 and
// byte 30 is 0x5E, neither of which equals a value the SMBus callback writes there.
std::vector<uint8_t> patternBlock(size_t size) {
  std::vector<uint8_t> block(size);
  for (size_t i = 0; i < size; i++) {
    block[i] = blockPattern(i);
  }
  return block;
}

class Callbacks : public BenchTest {
 protected:
  // The platform record as PreMemoryInit leaves it, placed by the bench.
  PLATFORM_INFO* addRecord(uint32_t smbusTableSelect = 0) {
    void* hob = nullptr;
    // The HOB must hold the GUID header and the record behind it, hence the summed size. EXPECT is
    // used because ASSERT returns without a value and does not compile in a function that returns
    // a pointer.
    EXPECT_EQ(machine().pei().createHob(published::EFI_HOB_TYPE_GUID_EXTENSION,
                                        sizeof(EFI_HOB_GUID_TYPE) + sizeof(PLATFORM_INFO), &hob),
              published::EFI_SUCCESS);
    static_cast<EFI_HOB_GUID_TYPE*>(hob)->Name = published::kPlatformInfoHob;
    auto* record = static_cast<PLATFORM_INFO*>(GuidHobData(hob));
    record->BoardId = 6;
    record->PlatformClass = 2;
    record->SmbusTableSelect = smbusTableSelect;
    return record;
  }

  // Every volume gets the same length, so the base address is the only thing that can tell the
  // callback which volumes to retire.
  EFI_HOB_FIRMWARE_VOLUME* addFvHob(uint64_t base) {
    void* hob = nullptr;
    EXPECT_EQ(machine().pei().createHob(published::EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME), &hob),
              published::EFI_SUCCESS);
    auto* fv = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(hob);
    fv->BaseAddress = base;
    fv->Length = 0x10000;
    return fv;
  }

  EFI_STATUS onSmbusReady() {
    return run([&] { return OnSmbusReady(machine().pei().services(), nullptr, nullptr); });
  }
  EFI_STATUS onEndOfPei() {
    return run([&] { return OnEndOfPei(machine().pei().services(), nullptr, nullptr); });
  }

  // The SMBus transfers since the mark, as the bench describes them.
  std::vector<std::string> smbusTransfers() const {
    std::vector<std::string> found;
    for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Service)) {
      // Other services share this trace space, so entries are picked by name. The detail text
      // carries address, command, operation and length, which lets a test compare a whole transfer
      // sequence as strings.
      if (std::strcmp(e.name, "SmbusExecute") == 0) {
        found.emplace_back(e.detail);
      }
    }
    return found;
  }

  size_t writesTo(uint32_t first, uint32_t size) const {
    size_t count = 0;
    for (const sim::TraceEntry& e : writesSinceMark(sim::Space::Mmio)) {
      // Subtracting after the lower-bound test avoids forming first + size, which could wrap near
      // 4 GiB. With first 0xE00B8000 and size 0x1000, a write at 0xE00B8FFC counts, while one at
      // 0xE00B9000 gives a difference of 0x1000 and does not.
      count += e.address >= first && e.address - first < size;
    }
    return count;
  }

  const std::vector<uint8_t>& smbusBlock() { return machine().pei().others().smbusBlock(); }
};

//
// OnSmbusReady.
//

struct IdentificationCase {
  const char* name;
  uint8_t identification;
  bool programmed;
};

// Only the low four bits must be 5.
const IdentificationCase kIdentificationCases[] = {
    {"Id05", 0x05, true},
    {"Id15", 0x15, true},
    {"IdF5", 0xF5, true},
    {"Id16", 0x16, false},
    {"Id00", 0x00, false},
    {"Id50", 0x50, false},
    // The low nibbles beside 5, and one whose low three bits alone are 5.
    {"Id04", 0x04, false},
    {"Id06", 0x06, false},
    {"Id0D", 0x0D, false},
};

class SmbusIdentification : public Callbacks, public ::testing::WithParamInterface<IdentificationCase> {};

TEST_P(SmbusIdentification, DecidesWhetherTheDeviceIsProgrammed) {
  boot([](sim::Board& b) {
    // GetParam() is static, so this lambda can use it without capturing the test object.
    b.smbus.identification = GetParam().identification;
    b.smbus.block = patternBlock(32);
  });
  machine().pei().others().installSmbusPpi();
  addRecord();
  mark();
  EXPECT_EQ(onSmbusReady(), published::EFI_SUCCESS);
  // The identification read, then, for a matching device, read, write, read again.
  std::vector<std::string> transfers = smbusTransfers();
  // Must stop the test on an empty list, since the next line indexes element 0.
  ASSERT_FALSE(transfers.empty());
  EXPECT_EQ(transfers[0], "address 0x69, command 0x87, operation 4, length 1");
  EXPECT_EQ(transfers.size(), GetParam().programmed ? 4u : 1u);
  // A changed byte 4 is enough to prove programming: the pattern holds 0x44 there, and a
  // programmed device gets 0xFC in this test because no "Setup" variable exists.
  EXPECT_EQ(smbusBlock()[4] != blockPattern(4), GetParam().programmed);
}

// The generator turns the name field into the test's suffix, so names must be unique within their
// table and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SmbusIdentification, ::testing::ValuesIn(kIdentificationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The control bytes hold 0xFF at index 4. Setting bits 1..0 leaves 0xFF and clearing them gives
// 0xFC. The 0x80 case shows that a nonzero setup byte sets the bits even when its own bit 0 is
// clear.
struct BlockCase {
  const char* name;
  std::optional<uint8_t> setupByte;  // "Setup" 0x167; none: no "Setup" variable
  uint32_t tableSelect;
  uint8_t byte4;
};

// "Setup" 0x167 sets or clears bits 1..0 of byte 4; every table holds the same bytes.
const BlockCase kBlockCases[] = {
    {"SetTable0", 1, 0, 0xFF},
    {"ClearTable0", 0, 0, 0xFC},
    {"SetTable1", 0x80, 1, 0xFF},
    {"ClearTable1", 0, 1, 0xFC},
    {"SetTable3", 1, 3, 0xFF},
    {"ClearTable3", 0, 3, 0xFC},
    {"NoSetupClears", std::nullopt, 0, 0xFC},
};

class SmbusBlock : public Callbacks, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(SmbusBlock, WritesTheControlBytesAndClearsByte30KeepingTheRest) {
  const BlockCase& c = GetParam();
  boot([&](sim::Board& b) {
    b.smbus.block = patternBlock(32);
    if (c.setupByte) {
      b.variables.push_back(setupVariable({{setup::kSmbusDeviceBits, *c.setupByte}}));
    }
  });
  machine().pei().others().installSmbusPpi();
  addRecord(c.tableSelect);
  mark();
  EXPECT_EQ(onSmbusReady(), published::EFI_SUCCESS);

  std::vector<uint8_t> expected = patternBlock(32);
  std::copy(kControlBytes.begin(), kControlBytes.end(), expected.begin());
  expected[4] = c.byte4;
  expected[30] = 0;
  EXPECT_EQ(smbusBlock(), expected);
  // Block read of 32, write of the count read, block read again.
  EXPECT_EQ(smbusTransfers(), (std::vector<std::string>{"address 0x69, command 0x87, operation 4, length 1",
                                                        "address 0x69, command 0x00, operation 8, length 32",
                                                        "address 0x69, command 0x00, operation 9, length 32",
                                                        "address 0x69, command 0x00, operation 8, length 32"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SmbusBlock, ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The deviceBytes field is the block's size before the callback and written is its size
// afterwards, because the simulated block write replaces the whole block: 40 bytes become 32.
struct CountCase {
  const char* name;
  size_t deviceBytes;
  size_t written;
};

// The count the device reports is the count written, but never more than the 32
// bytes the buffer holds.
const CountCase kCountCases[] = {{"MoreThan32IsClamped", 40, 32},
                                 {"OneMoreThan32IsClamped", 33, 32},
                                 {"Exactly32", 32, 32},
                                 {"OneFewerThan32", 31, 31},
                                 {"Fewer", 20, 20}};

class SmbusBlockCount : public Callbacks, public ::testing::WithParamInterface<CountCase> {};

TEST_P(SmbusBlockCount, KeepsTheWriteWithinTheBuffer) {
  boot([](sim::Board& b) { b.smbus.block = patternBlock(GetParam().deviceBytes); });
  machine().pei().others().installSmbusPpi();
  addRecord();
  mark();
  EXPECT_EQ(onSmbusReady(), published::EFI_SUCCESS);
  std::vector<uint8_t> expected = patternBlock(32);
  std::copy(kControlBytes.begin(), kControlBytes.end(), expected.begin());
  expected[4] = 0xFC;
  expected[30] = 0;
  // Shortening comes last because index 30 would be out of range in a 20-byte vector. For that
  // case the cleared byte 30 is cut off and only bytes 0 to 19 are compared.
  expected.resize(GetParam().written);
  EXPECT_EQ(smbusBlock(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SmbusBlockCount, ::testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Callbacks, OnSmbusReadyWithoutTheRecordIsNotFoundAndTouchesNoDevice) {
  boot();
  machine().pei().others().installSmbusPpi();
  mark();
  // The record is looked up before any bus access: not even the identification read may appear in
  // the trace.
  EXPECT_EQ(onSmbusReady(), published::EFI_NOT_FOUND);
  EXPECT_TRUE(smbusTransfers().empty());
}

TEST_F(Callbacks, OnSmbusReadyWithoutTheSetupBufferIsOutOfResourcesBeforeWriting) {
  boot([](sim::Board& b) {
    // The fault is selected by allocation size, so it hits the buffer meant for the "Setup" data.
    // The failure must come before the block is read or written.
    b.serviceFaults.allocationSizeInBytes = setup::kVariableSize;
    b.smbus.block = patternBlock(32);
  });
  machine().pei().others().installSmbusPpi();
  addRecord();
  mark();
  EXPECT_EQ(onSmbusReady(), published::EFI_OUT_OF_RESOURCES);
  // Only the identification was read.
  EXPECT_EQ(smbusTransfers().size(), 1u);
  EXPECT_EQ(smbusBlock(), patternBlock(32));
}

TEST_F(Callbacks, OnSmbusReadyWithoutTheVariableServiceClearsTheBits) {
  boot([](sim::Board& b) {
    // A missing variable service is not an error for the callback: it goes on as if the setup byte
    // were 0 and still programs the device.
    b.variablePpi = false;
    b.smbus.block = patternBlock(32);
  });
  machine().pei().others().installSmbusPpi();
  addRecord();
  mark();
  EXPECT_EQ(onSmbusReady(), published::EFI_SUCCESS);
  EXPECT_EQ(smbusBlock()[4], 0xFC);
}

TEST_F(Callbacks, OnSmbusReadyTakesBytesPastAShortSetupAsZero) {
  boot([](sim::Board& b) {
    b.smbus.block = patternBlock(32);
    // The variable has 0x100 bytes, so its last offset is 0xFF and the byte at 0x167 is not part
    // of it.
    b.variables.push_back(setupVariable({}, 0x100));
  });
  machine().pei().others().installSmbusPpi();
  addRecord();
  mark();
  EXPECT_EQ(onSmbusReady(), published::EFI_SUCCESS);
  // Byte 0x167 lies past the variable's data: the bits are cleared, not set from
  // whatever the buffer held before.
  EXPECT_EQ(smbusBlock()[4], 0xFC);
}

//
// OnEndOfPei.
//

TEST_F(Callbacks, OnEndOfPeiMovesTheFlashGdtIntoModuleMemory) {
  boot();
  // Copied before the callback runs, so the comparison uses the table as it stood at boot.
  const std::vector<uint8_t> gdt = machine().board().gdt;
  addRecord();
  mark();
  EXPECT_EQ(onEndOfPei(), published::EFI_SUCCESS);
  // The 64 bytes are copied, then GDTR points at the copy with the same limit.
  EXPECT_EQ(std::vector<uint8_t>(RelocatedGdt, RelocatedGdt + kRelocatedGdtSize), gdt);
  // Unary plus yields a plain value, so EXPECT_EQ does not bind a reference to a descriptor field
  // that may be unaligned. The pointer is narrowed to 32 bits because the GDTR base is that wide.
  EXPECT_EQ(+machine().cpu().gdtr.Base, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(RelocatedGdt)));
  EXPECT_EQ(+machine().cpu().gdtr.Limit, 0x3F);
  EXPECT_EQ(machine().cpu().gdtLoads, 1u);
  EXPECT_EQ(serviceCallsSinceMark("CopyMem").size(), 1u);
}

struct GdtCase {
  const char* name;
  IA32_DESCRIPTOR gdtr;
  size_t bytes;  // of the board's GDT, at gdtr.Base
  bool relocated;
};

const GdtCase kGdtCases[] = {
    {"SmallerGdtIsMoved", {0x1F, 0xFFFFFFE0}, 32, true},
    {"GdtBelowFlashStays", {0x3F, 0x10000800}, 0, false},
    {"GdtLargerThanTheBufferStays", {0x7F, 0xFFFFFF00}, 128, false},
    // Anywhere from 0xFE000000 to the top of 4 GiB, not only in flash.
    {"GdtAt0xFE000000IsMoved", {0x3F, 0xFE000000}, 64, true},
    {"GdtAcrossTheStartOfTheFlashIsMoved", {0x3F, 0xFFCFFFE0}, 64, true},
    {"GdtEndingAt4GiBIsMoved", {0x3F, 0xFFFFFFC0}, 64, true},
    {"GdtJustBelow0xFE000000Stays", {0x3F, 0xFDFFFFC0}, 64, false},
    // The buffer's 64 bytes: a GDT of 63 fits, one of 65 does not.
    {"GdtOneByteShortOfTheBufferIsMoved", {0x3E, 0xFFFFF000}, 63, true},
    {"GdtOneByteLargerThanTheBufferStays", {0x40, 0xFFFFF000}, 65, false},
};

class GdtRelocation : public Callbacks, public ::testing::WithParamInterface<GdtCase> {};

TEST_P(GdtRelocation, OnlyAFlashGdtThatFitsIsMoved) {
  const GdtCase& c = GetParam();
  boot([&](sim::Board& b) {
    b.gdtr = c.gdtr;
    b.gdt = patternBlock(c.bytes);
  });
  addRecord();
  mark();
  EXPECT_EQ(onEndOfPei(), published::EFI_SUCCESS);
  std::vector<uint8_t> relocated(RelocatedGdt, RelocatedGdt + kRelocatedGdtSize);
  if (c.relocated) {
    // limit + 1 bytes copied; the rest of the buffer stays as it was.
    std::vector<uint8_t> expected = patternBlock(c.bytes);
    // The zero padding assumes RelocatedGdt is all zero when the callback starts, as does the
    // branch for tables that stay. A 32-byte table gives 0x40 to 0x5F followed by 32 zeros.
    expected.resize(kRelocatedGdtSize, 0);
    EXPECT_EQ(relocated, expected);
    EXPECT_EQ(+machine().cpu().gdtr.Base, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(RelocatedGdt)));
    EXPECT_EQ(+machine().cpu().gdtr.Limit, +c.gdtr.Limit);
  } else {
    // Nothing copied anywhere and GDTR not loaded.
    EXPECT_EQ(relocated, std::vector<uint8_t>(kRelocatedGdtSize, 0));
    EXPECT_EQ(serviceCallsSinceMark("CopyMem").size(), 0u);
    EXPECT_EQ(machine().cpu().gdtLoads, 0u);
    EXPECT_EQ(+machine().cpu().gdtr.Base, +c.gdtr.Base);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GdtRelocation, ::testing::ValuesIn(kGdtCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BootModeCase {
  const char* name;
  EFI_BOOT_MODE mode;
  bool retires;
};

const BootModeCase kBootModeCases[] = {{"Normal", 0x00, true},        {"S3Resume", 0x11, false},
                                       {"FlashUpdate", 0x12, true},   {"Recovery", 0x20, false},
                                       {"BelowS3Resume", 0x10, true}, {"BelowRecovery", 0x1F, true},
                                       {"AboveRecovery", 0x21, true}};

class FvRetirement : public Callbacks, public ::testing::WithParamInterface<BootModeCase> {};

TEST_P(FvRetirement, HidesTheThreeFlashVolumesExceptOnS3ResumeAndRecovery) {
  boot([](sim::Board& b) { b.bootMode = GetParam().mode; });
  addRecord();
  // The three volumes, and three that only look like them.
  std::vector<std::pair<EFI_HOB_FIRMWARE_VOLUME*, bool>> volumes = {
      {addFvHob(0xFFF70000), true},
      {addFvHob(0xFFFE0000), false},
      {addFvHob(0xFFFC0000), true},
      {addFvHob(0x1FFF70000), false},
      {addFvHob(0xFFFE1000), true},
      {addFvHob(0x2FFFE1000), false},
      // A second HOB of a volume already met is retired too.
      {addFvHob(0xFFF70000), true}};
  mark();
  EXPECT_EQ(onEndOfPei(), published::EFI_SUCCESS);
  for (const auto& [fv, named] : volumes) {
    uint16_t expected = named && GetParam().retires ? published::EFI_HOB_TYPE_UNUSED : published::EFI_HOB_TYPE_FV;
    EXPECT_EQ(fv->Header.HobType, expected) << std::hex << fv->BaseAddress;
    // A retired HOB keeps its length and contents, so walks go on past it.
    EXPECT_EQ(fv->Header.HobLength, sizeof(EFI_HOB_FIRMWARE_VOLUME));
    EXPECT_EQ(fv->Length, 0x10000u);
  }
  // The device step runs in every boot mode.
  EXPECT_EQ(machine().pciFunctions().device23().get(0x10), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FvRetirement, ::testing::ValuesIn(kBootModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Callbacks, OnEndOfPeiStopsRetiringAtACorruptHob) {
  boot();
  addRecord();
  EFI_HOB_FIRMWARE_VOLUME* before = addFvHob(0xFFF70000);
  EFI_HOB_FIRMWARE_VOLUME* corrupt = addFvHob(0x12345678);
  EFI_HOB_FIRMWARE_VOLUME* after = addFvHob(0xFFFC0000);
  // Zeroed only once all three HOBs exist, so they are created on an intact list.
  corrupt->Header.HobLength = 0;
  mark();
  EXPECT_EQ(onEndOfPei(), published::EFI_SUCCESS);
  // The walk ends at a HOB of length 0 instead of looping on it.
  EXPECT_EQ(before->Header.HobType, published::EFI_HOB_TYPE_UNUSED);
  // This base is one that a normal boot retires, so its unchanged type proves the walk never got
  // here.
  EXPECT_EQ(after->Header.HobType, published::EFI_HOB_TYPE_FV);
}

// Revisions 1, 3 and 5 give steppings 0, 1 and 2. Revision 0 is the trap: in signed arithmetic (0
// - 1) / 2 truncates to 0 and would select device 16, but device 23 is expected.
struct DeviceCase {
  const char* name;
  uint8_t chipsetRevision;
  uint32_t device;  // switched off
};

// Stepping (revision - 1) / 2: 0 and 1 switch device 16 off, later ones device 23.
const DeviceCase kDeviceCases[] = {
    {"Stepping0", 1, 16}, {"Stepping1", 3, 16}, {"Stepping2", 5, 23}, {"UnknownStepping", 0, 23}};

class DeviceSwitchOff : public Callbacks, public ::testing::WithParamInterface<DeviceCase> {};

// The order of the writes matters: BAR0 is zeroed only after memory decoding is off, since
// otherwise the device would briefly claim addresses starting at 0.
TEST_P(DeviceSwitchOff, ClearsMemoryAndBusMasterEnableThenBar0OfTheSteppingsDevice) {
  const DeviceCase& c = GetParam();
  boot([&](sim::Board& b) {
    b.chipsetRevision = c.chipsetRevision;
    // Both BARs are nonzero because a device with a zero BAR0 is skipped, and so that the
    // untouched device's BAR0 can be told from a cleared one.
    b.device16Bar0 = 0xFEA00000;
    b.device23Bar0 = 0xFEA10000;
  });
  // Command value 0x0007 has bits 0 to 2 set. Clearing bits 2..1 must leave 0x0001, which shows
  // that bit 0 survives.
  machine().pciFunctions().device16().set(0x04, 0x0007);
  machine().pciFunctions().device23().set(0x04, 0x0007);
  addRecord();
  mark();
  EXPECT_EQ(onEndOfPei(), published::EFI_SUCCESS);
  // The device number starts at bit 15 of a memory-mapped configuration address, on bus 0 and
  // function 0 here. Device 16 gives 0xE0080000 and device 23 gives 0xE00B8000.
  uint32_t config = 0xE0000000 + (c.device << 15);
  sim::RegisterBlock& off = c.device == 16 ? machine().pciFunctions().device16() : machine().pciFunctions().device23();
  sim::RegisterBlock& on = c.device == 16 ? machine().pciFunctions().device23() : machine().pciFunctions().device16();
  // Command bits 2..1 cleared as a byte, then BAR0 zeroed.
  EXPECT_TRUE(inOrder({mmioRead(config + 0x10, 4), mmioRead(config + 0x04, 1), mmioWrite(config + 0x04, 0x01, 1),
                       mmioWrite(config + 0x10, 0, 4)}));
  EXPECT_EQ(off.get(0x04), 0x0001u);
  EXPECT_EQ(off.get(0x10), 0u);
  // The other device is left as it was, and not written.
  uint32_t otherConfig = 0xE0000000 + ((c.device == 16 ? 23u : 16u) << 15);
  // 0x1000 covers the function's whole 4 KiB configuration space, so a write to any of its
  // registers would be counted.
  EXPECT_EQ(writesTo(otherConfig, 0x1000), 0u);
  EXPECT_EQ(on.get(0x04), 0x0007u);
  EXPECT_NE(on.get(0x10), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceSwitchOff, ::testing::ValuesIn(kDeviceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Callbacks, OnEndOfPeiLeavesADeviceWithoutBar0Alone) {
  // The default board's stepping selects device 23, so this is the device whose BAR0 has to be
  // zero to reach the skip.
  boot([](sim::Board& b) { b.device23Bar0 = 0; });
  machine().pciFunctions().device23().set(0x04, 0x0007);
  addRecord();
  mark();
  EXPECT_EQ(onEndOfPei(), published::EFI_SUCCESS);
  EXPECT_EQ(writesTo(0xE00B8000, 0x1000), 0u);
  EXPECT_EQ(machine().pciFunctions().device23().get(0x04), 0x0007u);
}

// Moving the GDT does not need the platform record, so it happens before the lookup fails. The
// volume uses a base that is normally retired, which makes its unchanged type meaningful.
TEST_F(Callbacks, OnEndOfPeiWithoutTheRecordIsUnsupportedAfterTheGdtStep) {
  boot();
  EFI_HOB_FIRMWARE_VOLUME* fv = addFvHob(0xFFF70000);
  mark();
  EXPECT_EQ(onEndOfPei(), published::EFI_UNSUPPORTED);
  // The GDT is moved; the device and the volumes are not touched.
  EXPECT_EQ(machine().cpu().gdtLoads, 1u);
  EXPECT_EQ(writesTo(0xE00B8000, 0x1000), 0u);
  EXPECT_NE(machine().pciFunctions().device23().get(0x10), 0u);
  EXPECT_EQ(fv->Header.HobType, published::EFI_HOB_TYPE_FV);
}

//
// StoreInstanceGuidCallback.
//

TEST_F(Callbacks, StoreInstanceGuidPutsTheSixteenGuidBytesInPcdToken5) {
  boot();
  EXPECT_EQ(run([&] { return StoreInstanceGuidCallback(machine().pei().services(), nullptr, nullptr); }),
            published::EFI_SUCCESS);
  const auto& pcd = machine().pei().others().pcd();
  // Stops the test if the token is missing, because at(5) would then throw.
  ASSERT_EQ(pcd.count(5), 1u);
  // The token must be stored as a byte buffer, not a boolean. In the bytes below, the first three
  // GUID fields are little-endian, so 151D3671 becomes 71 36 1D 15, while the last eight bytes
  // keep their written order.
  EXPECT_FALSE(pcd.at(5).isBoolean);
  // {151D3671-BDEE-4821-B0B0-93D437C37C89} laid out as an EFI_GUID.
  EXPECT_EQ(pcd.at(5).bytes, (std::vector<uint8_t>{0x71, 0x36, 0x1D, 0x15, 0xEE, 0xBD, 0x21, 0x48, 0xB0, 0xB0, 0x93,
                                                   0xD4, 0x37, 0xC3, 0x7C, 0x89}));
}

}  // namespace
