// Memory-init preparation hook. Not built yet: the slot answers EFI_UNSUPPORTED.

#include "BoardHook.h"

EFI_STATUS EFIAPI PreMemoryInit() { return EFI_UNSUPPORTED; }
