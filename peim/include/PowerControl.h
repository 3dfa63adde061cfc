// Ending a boot and leaving a value for a later one: the platform reset published as
// EFI_PEI_RESET_PPI, the power-off to S5, and the extended CMOS bank.
#pragma once

#include "pi/Ppis.h"

extern const EFI_PEI_RESET_PPI gPlatformResetPpi;

EFI_STATUS EFIAPI PlatformResetSystem(const EFI_PEI_SERVICES** PeiServices);
// Returns only if the hardware has not powered off by then; callers then halt.
void PowerOffToS5();
void WriteExtendedCmos(uint8_t Index, uint8_t Value);
