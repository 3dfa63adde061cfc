// The module's support operations over the PEI services: finding the services table,
// PPI and allocation wrappers, HOB search and construction, byte-buffer operations.
// Each wrapper finds the services itself; nothing caches the services pointer.
#pragma once

#include "pi/Ppis.h"

const EFI_PEI_SERVICES** FindPeiServices();

EFI_STATUS LocateFirstPpi(const EFI_GUID* Guid, EFI_PEI_PPI_DESCRIPTOR** Descriptor, void** Ppi);
PCD_PPI* LocatePcdPpi();
EFI_STATUS InstallPpiDescriptor(const EFI_PEI_PPI_DESCRIPTOR* Descriptor);

void* AllocatePoolBuffer(uint32_t Size);
void* AllocateZeroedPool(uint32_t Size);
void* AllocateBootPages(uint32_t PageCount);

// HOB search. Every header a search passes is checked before the search reads
// further (8-byte alignment, a length of at least a header and a multiple of 8, within
// the list's end); a header that fails ends the search, as the list's end does.
void* GetFirstHob();
// The first HOB of Type at or after Start, or null.
void* FindNextHob(uint16_t Type, const void* Start);
// The first GUID HOB of that name at or after Start, or null. A GUID HOB too short to
// hold a name ends the search.
void* FindNextGuidHob(const EFI_GUID* Name, const void* Start);
void* FindFirstGuidHob(const EFI_GUID* Name);

// The step of every walk of the HOB list: the HOB that follows Hob, the walk's current
// HOB (one a search returned, so its length is sound). A walk searches on from there,
// and the search checks that HOB's header before anything reads it:
//   Hob = FindNextHob(Type, NextHob(Hob));
const void* NextHob(const void* Hob);

void* CreateHobOfType(uint16_t Type, uint16_t Length);
void* AddGuidHob(const EFI_GUID* Name, uint32_t DataLength);
void* AddGuidDataHob(const EFI_GUID* Name, const void* Data, uint32_t DataLength);
void AddResourceDescriptorHob(uint32_t ResourceType, uint64_t PhysicalStart, uint64_t Length);
void AddFvHob(uint64_t Base, uint64_t Length);
void AddMemoryAllocationHob(uint64_t Base, uint64_t Length, uint32_t MemoryType);

// The data of a GUID HOB begin right after its 24-byte header.
inline void* GuidHobData(void* Hob) { return static_cast<uint8_t*>(Hob) + sizeof(EFI_HOB_GUID_TYPE); }

void* CopyBytes(void* Destination, const void* Source, uint32_t Length);
void* ZeroBytes(void* Buffer, uint32_t Length);
int32_t CompareBytes(const void* First, const void* Second, uint32_t Length);
bool GuidsEqual(const EFI_GUID* First, const EFI_GUID* Second);

// Parks the processor for good: what must not run once a reset or a power-off has
// been started, or after a failed check, is never reached.
[[noreturn]] void HaltForever();
