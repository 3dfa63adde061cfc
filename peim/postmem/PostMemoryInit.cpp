// Post-memory initialization hook. Not built yet: the slot answers EFI_UNSUPPORTED.

#include "BoardHook.h"

EFI_STATUS EFIAPI PostMemoryInit(const EFI_BOOT_MODE*) { return EFI_UNSUPPORTED; }
