#include "BoardHook.h"
#include "pei/OtherModules.h"
#include "pi/Names.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "support/AccessSequence.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

constexpr uint32_t kPadBase = 0xFED0C000;
constexpr uint32_t kPadValue = 0x2003CC81;
constexpr uint32_t kPadOffsets[] = {0x210, 0x200, 0x1F0, 0x1E0, 0x1D0, 0x1B0, 0x190, 0x1C0, 0x1A0, 0x170};
// The dword below the bench's IDT (at 0x10001000) that holds the services pointer.
constexpr const char* kServicesSlot = "mem R 10000FFC";

class ModuleEntry : public BenchTest {
 protected:
  EFI_STATUS enter() {
    return run([] { return _ModuleEntryPoint(nullptr, nullptr); });
  }

  // The entry's whole sequence: the ten pad stores in table order, the SPI base read,
  // then the three uses of the services, each found through the IDT first: the pool
  // for the hook block, a 12-byte descriptor and the 48-byte table (which the PEI
  // Foundation keeps in a HOB), the lookup of the earlier instance, the re-install.
  std::vector<std::string> entrySequence() const {
    std::vector<std::string> lines;
    for (uint32_t offset : kPadOffsets) {
      char line[48];
      std::snprintf(line, sizeof line, "mmio W %X/4 %X", kPadBase + offset, kPadValue);
      lines.push_back(line);
    }
    lines.push_back("mmio R E00F8054/4");
    lines.insert(lines.end(),
                 {"cpu SIDT", kServicesSlot, "pei AllocatePool 0x3c bytes", "pei CreateHob type 0x7, 0x44 bytes"});
    lines.insert(lines.end(), {"cpu SIDT", kServicesSlot, "pei LocatePpi BOARD_HOOK_PPI"});
    lines.insert(lines.end(), {"cpu SIDT", kServicesSlot, "pei ReInstallPpi BOARD_HOOK_PPI"});
    return lines;
  }

  std::vector<Access> padStores() const {
    std::vector<Access> stores;
    for (uint32_t offset : kPadOffsets) {
      stores.push_back(mmioWrite(kPadBase + offset, kPadValue, 4));
    }
    return stores;
  }

  const BOARD_HOOK_PPI* publishedTable(EFI_PEI_PPI_DESCRIPTOR** descriptor = nullptr) {
    void* table = nullptr;
    EXPECT_EQ(locate(published::kBoardHookPpi, &table, descriptor), published::EFI_SUCCESS);
    return static_cast<const BOARD_HOOK_PPI*>(table);
  }
};

TEST_F(ModuleEntry, ProgramsPadsThenReinstallsTheHookTableOverTheEarlierInstance) {
  boot();
  mark();
  EXPECT_EQ(enter(), published::EFI_SUCCESS);

  // The ten pads are stored in table order, plain 32-bit stores with no read first;
  // nothing else reaches the hardware or the services.
  EXPECT_TRUE(sameAccesses(accessesSinceMark(), entrySequence()));

  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  const BOARD_HOOK_PPI* table = publishedTable(&descriptor);
  ASSERT_NE(table, nullptr);
  // The lookup now finds the module's table, not the earlier module's.
  EXPECT_NE(descriptor, &machine().pei().others().earlierBoardHookDescriptor());
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  EXPECT_EQ(sim::formatGuid(*descriptor->Guid), sim::formatGuid(published::kBoardHookPpi));
  // The table sits in the same block, right behind its descriptor.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(table), reinterpret_cast<const uint8_t*>(descriptor) + 12);

  EXPECT_EQ(table->Size, 48u);
  EXPECT_EQ(table->EnableFlashWrite, &EnableFlashWrite);
  EXPECT_EQ(table->GetSleepType, &GetSleepType);
  EXPECT_EQ(table->PreMemoryInit, &PreMemoryInit);
  EXPECT_EQ(table->PostMemoryInit, &PostMemoryInit);
  EXPECT_EQ(table->EarlyPlatformInit, &EarlyPlatformInit);
  EXPECT_EQ(table->BuildPlatformHobs, &BuildPlatformHobs);
  // The empty entries are zero because the block is allocated zero-filled.
  for (uint32_t empty : {table->Empty08, table->Empty10, table->Empty24, table->Empty28, table->Empty2C}) {
    EXPECT_EQ(empty, 0u);
  }
}

TEST_F(ModuleEntry, SpiBaseIsTheControllerBarWithoutItsLowNineBits) {
  boot([](sim::Board& b) { b.spiBar = 0xFED013FF; });
  enter();
  // The base-address register is read through the memory-mapped configuration space.
  EXPECT_TRUE(inOrder({mmioRead(0xE00F8054, 4)}));
  EXPECT_EQ(SpiBase, 0xFED01200u);
}

TEST_F(ModuleEntry, WithoutAnEarlierInstanceTheReinstallFailsAndNothingIsPublished) {
  boot([](sim::Board& b) { b.earlierBoardHook = false; });
  // ReInstallPpi is asked with a null old descriptor, and its refusal is the result.
  EXPECT_EQ(enter(), published::EFI_INVALID_PARAMETER);
  void* table = nullptr;
  EXPECT_EQ(locate(published::kBoardHookPpi, &table), published::EFI_NOT_FOUND);
}

TEST_F(ModuleEntry, FailedAllocationReturnsOutOfResourcesAfterThePadStores) {
  boot([](sim::Board& b) { b.serviceFaults.fail(sim::Service::Allocation, 1); });
  EXPECT_EQ(enter(), 0x80000009u);
  // Pads and SpiBase are already done when the allocation fails.
  EXPECT_TRUE(inOrder(padStores()));
  EXPECT_EQ(SpiBase, 0xFED01000u);
  // The earlier module's table is still the one the flow would find.
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  publishedTable(&descriptor);
  EXPECT_EQ(descriptor, &machine().pei().others().earlierBoardHookDescriptor());
}

}  // namespace
