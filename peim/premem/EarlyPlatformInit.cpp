// Early platform initialization hook. Not built yet: the slot answers EFI_UNSUPPORTED.

#include "BoardHook.h"

EFI_STATUS EFIAPI EarlyPlatformInit() { return EFI_UNSUPPORTED; }
