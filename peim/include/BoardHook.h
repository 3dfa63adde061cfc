// BOARD_HOOK_PPI: the table of board hooks that the memory and platform
// initialization flow calls, and the hooks themselves.
#pragma once

#include "pi/PiTypes.h"

typedef EFI_STATUS(EFIAPI* BOARD_HOOK_NO_ARGUMENTS)();
typedef EFI_STATUS(EFIAPI* BOARD_HOOK_GET_SLEEP_TYPE)(uint8_t* SleepType);
typedef EFI_STATUS(EFIAPI* BOARD_HOOK_WITH_BOOT_MODE)(const EFI_BOOT_MODE* BootMode);

struct BOARD_HOOK_PPI {
  uint32_t Size;  // 48
  BOARD_HOOK_NO_ARGUMENTS EnableFlashWrite;
  uint32_t Empty08;
  BOARD_HOOK_GET_SLEEP_TYPE GetSleepType;
  uint32_t Empty10;
  BOARD_HOOK_NO_ARGUMENTS PreMemoryInit;
  BOARD_HOOK_WITH_BOOT_MODE PostMemoryInit;
  BOARD_HOOK_NO_ARGUMENTS EarlyPlatformInit;
  BOARD_HOOK_WITH_BOOT_MODE BuildPlatformHobs;
  uint32_t Empty24;
  uint32_t Empty28;
  uint32_t Empty2C;
};
static_assert(sizeof(BOARD_HOOK_PPI) == 48);
static_assert(offsetof(BOARD_HOOK_PPI, EnableFlashWrite) == 0x04);
static_assert(offsetof(BOARD_HOOK_PPI, GetSleepType) == 0x0C);
static_assert(offsetof(BOARD_HOOK_PPI, PreMemoryInit) == 0x14);
static_assert(offsetof(BOARD_HOOK_PPI, PostMemoryInit) == 0x18);
static_assert(offsetof(BOARD_HOOK_PPI, EarlyPlatformInit) == 0x1C);
static_assert(offsetof(BOARD_HOOK_PPI, BuildPlatformHobs) == 0x20);

// The one pool block the entry allocates: the descriptor, then the table.
struct BOARD_HOOK_BLOCK {
  EFI_PEI_PPI_DESCRIPTOR Descriptor;
  BOARD_HOOK_PPI Table;
};
static_assert(sizeof(BOARD_HOOK_BLOCK) == 60);
static_assert(offsetof(BOARD_HOOK_BLOCK, Table) == 12);

// Sleep types reported by GetSleepType.
constexpr uint8_t kSleepTypeS3 = 3;
constexpr uint8_t kSleepTypeS4 = 4;

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);

EFI_STATUS EFIAPI EnableFlashWrite();
EFI_STATUS EFIAPI GetSleepType(uint8_t* SleepType);
bool ReadWakeSleepType(uint16_t* SleepType);
EFI_STATUS EFIAPI PreMemoryInit();
EFI_STATUS EFIAPI EarlyPlatformInit();
EFI_STATUS EFIAPI PostMemoryInit(const EFI_BOOT_MODE* BootMode);
EFI_STATUS EFIAPI BuildPlatformHobs(const EFI_BOOT_MODE* BootMode);

// Module state of the frame.
extern uint32_t SpiBase;
extern bool FlashWriteCachesOff;
