// Module entry: the ten pads, the flash controller base, and the board hook table
// re-installed over the instance another module published earlier.

#include "BoardHook.h"
#include "ModuleGlobal.h"
#include "PeiSupport.h"
#include "hw/RegisterAccess.h"
#include "pi/Guids.h"
#include "regs/Lpc.h"
#include "regs/Pad.h"

MODULE_GLOBAL uint32_t SpiBase = 0;

namespace {

// Every pad of the table receives this configuration word; the offsets are those of
// the pads' configuration registers from PAD_CONF.
constexpr uint32_t kPadConfigValue = 0x2003CC81;
constexpr uint16_t kPadOffsets[] = {0x210, 0x200, 0x1F0, 0x1E0, 0x1D0, 0x1B0, 0x190, 0x1C0, 0x1A0, 0x170};

constexpr uint32_t kBoardHookTableSize = sizeof(BOARD_HOOK_PPI);

}  // namespace

// PEIM entry, called once by the PEI Foundation. Neither argument is used: the
// services are found through the IDT. Returns the status of ReInstallPpi, or
// EFI_OUT_OF_RESOURCES when the hook table cannot be allocated (the pads and SpiBase
// are set by then).
extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  for (uint16_t Offset : kPadOffsets) {
    MmioWrite32(PAD_BASE + PAD_CONF + Offset, kPadConfigValue);
  }

  // The flash controller's base as the chipset function places it; bits 8..0 of the
  // BAR carry the enable and attribute bits, not the address.
  SpiBase = PciRead32(LPC_BASE + LPC_SPI_BAR) & LPC_SPI_BAR_ADDRESS.Mask;

  auto* Block = static_cast<BOARD_HOOK_BLOCK*>(AllocateZeroedPool(sizeof(BOARD_HOOK_BLOCK)));
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  Block->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Block->Descriptor.Guid = &gBoardHookPpiGuid;
  Block->Descriptor.Ppi = &Block->Table;
  Block->Table.Size = kBoardHookTableSize;
  Block->Table.EnableFlashWrite = EnableFlashWrite;
  Block->Table.GetSleepType = GetSleepType;
  Block->Table.PreMemoryInit = PreMemoryInit;
  Block->Table.PostMemoryInit = PostMemoryInit;
  Block->Table.EarlyPlatformInit = EarlyPlatformInit;
  Block->Table.BuildPlatformHobs = BuildPlatformHobs;

  // When no earlier instance exists the old descriptor stays null and the PEI
  // Foundation refuses the re-install; that status is the entry's result.
  EFI_PEI_PPI_DESCRIPTOR* OldDescriptor = nullptr;
  void* OldTable = nullptr;
  LocateFirstPpi(&gBoardHookPpiGuid, &OldDescriptor, &OldTable);

  const EFI_PEI_SERVICES** PeiServices = FindPeiServices();
  return (*PeiServices)->ReInstallPpi(PeiServices, OldDescriptor, &Block->Descriptor);
}
