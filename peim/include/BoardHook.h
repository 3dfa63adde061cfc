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

// The hooks. Each is called by the memory and platform initialization flow with the
// IA-32 PI convention; a hook without arguments finds the PEI services itself.

// EnableFlashWrite: no arguments. Prepares the processor and the flash controller for
// flash writes: the first call switches the caches and the MTRRs off for good, every
// call sets the controller's write enable. Returns EFI_SUCCESS always.
EFI_STATUS EFIAPI EnableFlashWrite();

// GetSleepType: SleepType points to the caller's byte. Stores kSleepTypeS3 or
// kSleepTypeS4 there when the system resumes from that state and leaves it as it was
// otherwise (a pending S3 that a wake status cancels becomes S5). Returns EFI_SUCCESS
// always.
EFI_STATUS EFIAPI GetSleepType(uint8_t* SleepType);
bool ReadWakeSleepType(uint16_t* SleepType);

// PreMemoryInit: no arguments; called once, before main memory exists. Reads "Setup",
// enables the fixed register blocks, checks the RTC, sets PCI 0:2.0's control register,
// creates the platform record, runs the PMIC's pre-memory operations and installs
// ENGINE_UMA_PPI, the feature flag and the flash block copy. Returns
// EFI_OUT_OF_RESOURCES, before any hardware access, when the "Setup" buffer cannot be
// allocated; otherwise EFI_SUCCESS or, when "Setup" asks for the instance-GUID
// notification, the status of NotifyPpi.
EFI_STATUS EFIAPI PreMemoryInit();

// EarlyPlatformInit: no arguments; called once, after PreMemoryInit. Completes the
// platform record, publishes PLATFORM_POLICY_PPI and the reset PPI, programs the
// power-management and legacy blocks, registers the SMBus and End-of-PEI notifications
// and starts battery charging; while the battery is too low and a charger is present,
// it waits for the charge. Returns EFI_NOT_FOUND, before anything is done, without the
// platform record; otherwise EFI_SUCCESS. Does not return when it powers the board off
// (a battery too low with no charger, or a PMIC power event that calls for it).
EFI_STATUS EFIAPI EarlyPlatformInit();

// PostMemoryInit: BootMode points to the current boot mode, which is only read. Called
// once permanent memory is installed: sets up the sideband buffer, programs the MTRRs,
// ends cache-as-RAM unless the handoff PPI exists, copies the firmware image into
// memory and checks its digest, and announces the firmware volumes. Returns
// EFI_SUCCESS whenever it returns; a digest that does not match resets the platform
// and the hook never returns.
EFI_STATUS EFIAPI PostMemoryInit(const EFI_BOOT_MODE* BootMode);

// BuildPlatformHobs: BootMode points to the current boot mode, which is only read.
// Handles the sleep state, then describes to the next phase the memory types (from
// their variable or a default table), the chipset's memory-mapped ranges, the flash
// and the processor; on an S3 resume only the memory types. Returns EFI_UNSUPPORTED,
// before anything is done, without the platform record; otherwise EFI_SUCCESS. Does
// not return when the power button was pressed during the boot: the system is turned
// off.
EFI_STATUS EFIAPI BuildPlatformHobs(const EFI_BOOT_MODE* BootMode);

// Module state of the frame.
extern uint32_t SpiBase;
extern bool FlashWriteCachesOff;
