// The post-memory hook's parts: the MTRR plan, the memory above 4 GiB, and the check
// of the firmware image's digest.
#pragma once

#include "pi/PiTypes.h"
#include "postmem/Mtrr.h"

// The image copied to memory and digested: the main volume and the volume holding
// this module.
constexpr uint32_t kImageBase = 0xFFD91000;
constexpr uint32_t kImageSize = 0x22F000;

// The plan for the whole address space: WB below the cacheable top, UC for the hole
// between TOLM and it, WP for the flash, WB above 4 GiB. Entries beyond the plan's 32
// are not appended.
void BuildMtrrPlan(MTRR_CONFIG* Plan, uint64_t TopOfLowMemory, uint64_t CacheableTop, uint64_t HighMemorySize);

EFI_STATUS SumMemoryAbove4G(const EFI_PEI_SERVICES** PeiServices, uint64_t* HighMemorySize);

EFI_STATUS FindDigestMarker(uint64_t* Expected);
uint32_t SignalDigestFailure();
// True when the SHA-256 of the Size bytes at Image equals the digest the flash holds.
bool ImageDigestMatches(const void* Image, uint32_t Size);
