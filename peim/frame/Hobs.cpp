// HOB search and construction.

#include "PeiSupport.h"

namespace {

const EFI_PEI_SERVICES** Services() { return FindPeiServices(); }

// The first address past the end-of-list HOB, as the handoff HOB at the head of the
// list records it. Without a handoff HOB the list has no known end.
uintptr_t HobListLimit() {
  auto* Handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(GetFirstHob());
  if (Handoff == nullptr || Handoff->Header.HobType != EFI_HOB_TYPE_HANDOFF) {
    return UINTPTR_MAX;
  }
  return static_cast<uintptr_t>(Handoff->EfiEndOfHobList) + sizeof(EFI_HOB_GENERIC_HEADER);
}

// Every HOB starts on an 8-byte boundary: each length is a multiple of 8.
constexpr uintptr_t kHobAlignment = 8;

// A HOB whose length is shorter than its header, breaks the 8-byte alignment of the
// HOBs behind it, or runs past the end of the list ends every walk as if the list had
// ended there: a corrupt list is never followed into memory that is not part of it,
// nor read at addresses its HOB layouts cannot lie at.
bool HobIsSound(const EFI_HOB_GENERIC_HEADER* Hob, uintptr_t Limit) {
  uintptr_t Start = reinterpret_cast<uintptr_t>(Hob);
  if (Start % kHobAlignment != 0 || Start > Limit || Limit - Start < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return false;
  }
  return Hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER) && Hob->HobLength % kHobAlignment == 0 &&
         Hob->HobLength <= Limit - Start;
}

}  // namespace

const void* NextHob(const void* Hob) {
  return static_cast<const uint8_t*>(Hob) + static_cast<const EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength;
}

// The status of GetHobList is not examined: a HOB list exists whenever the module runs.
void* GetFirstHob() {
  const EFI_PEI_SERVICES** PeiServices = Services();
  void* HobList = nullptr;
  (*PeiServices)->GetHobList(PeiServices, &HobList);
  return HobList;
}

void* FindNextHob(uint16_t Type, const void* Start) {
  uintptr_t Limit = HobListLimit();
  auto* Hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(Start);
  while (Hob != nullptr && HobIsSound(Hob, Limit) && Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    if (Hob->HobType == Type) {
      return const_cast<EFI_HOB_GENERIC_HEADER*>(Hob);
    }
    Hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(NextHob(Hob));
  }
  return nullptr;
}

// A GUID HOB too short to hold its name is as corrupt as a HOB of length 0: the walk
// ends there rather than reading a name from past the HOB.
void* FindNextGuidHob(const EFI_GUID* Name, const void* Start) {
  auto* Hob = static_cast<EFI_HOB_GUID_TYPE*>(FindNextHob(EFI_HOB_TYPE_GUID_EXTENSION, Start));
  while (Hob != nullptr) {
    if (Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE)) {
      return nullptr;
    }
    if (GuidsEqual(&Hob->Name, Name)) {
      return Hob;
    }
    Hob = static_cast<EFI_HOB_GUID_TYPE*>(FindNextHob(EFI_HOB_TYPE_GUID_EXTENSION, NextHob(Hob)));
  }
  return nullptr;
}

void* FindFirstGuidHob(const EFI_GUID* Name) { return FindNextGuidHob(Name, GetFirstHob()); }

void* CreateHobOfType(uint16_t Type, uint16_t Length) {
  const EFI_PEI_SERVICES** PeiServices = Services();
  void* Hob = nullptr;
  if (EFI_ERROR((*PeiServices)->CreateHob(PeiServices, Type, Length, &Hob))) {
    return nullptr;
  }
  return Hob;
}

// Returns the data of the new HOB (its name is set, its data are not), or null. A
// data length that does not fit a HOB's 16-bit length creates nothing.
void* AddGuidHob(const EFI_GUID* Name, uint32_t DataLength) {
  if (DataLength > UINT16_MAX - sizeof(EFI_HOB_GUID_TYPE)) {
    return nullptr;
  }
  auto Length = static_cast<uint16_t>(sizeof(EFI_HOB_GUID_TYPE) + DataLength);
  auto* Hob = static_cast<EFI_HOB_GUID_TYPE*>(CreateHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, Length));
  if (Hob == nullptr) {
    return nullptr;
  }
  CopyBytes(&Hob->Name, Name, sizeof(EFI_GUID));
  return GuidHobData(Hob);
}

void* AddGuidDataHob(const EFI_GUID* Name, const void* Data, uint32_t DataLength) {
  void* HobData = AddGuidHob(Name, DataLength);
  if (HobData == nullptr) {
    return nullptr;
  }
  return CopyBytes(HobData, Data, DataLength);
}

// The resource has no owner: the owner GUID is cleared (a new HOB's body holds
// whatever the memory held before).
void AddResourceDescriptorHob(uint32_t ResourceType, uint64_t PhysicalStart, uint64_t Length) {
  auto* Hob = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(
      CreateHobOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  if (Hob == nullptr) {
    return;
  }
  ZeroBytes(&Hob->Owner, sizeof(Hob->Owner));
  Hob->ResourceType = ResourceType;
  Hob->ResourceAttribute =
      EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE;
  Hob->PhysicalStart = PhysicalStart;
  Hob->ResourceLength = Length;
}

void AddFvHob(uint64_t Base, uint64_t Length) {
  auto* Hob = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(CreateHobOfType(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)));
  if (Hob == nullptr) {
    return;
  }
  Hob->BaseAddress = Base;
  Hob->Length = Length;
}

void AddMemoryAllocationHob(uint64_t Base, uint64_t Length, uint32_t MemoryType) {
  auto* Hob = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(
      CreateHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION)));
  if (Hob == nullptr) {
    return;
  }
  ZeroBytes(&Hob->Name, sizeof(Hob->Name));
  Hob->MemoryBaseAddress = Base;
  Hob->MemoryLength = Length;
  Hob->MemoryType = MemoryType;
  ZeroBytes(Hob->Reserved, sizeof(Hob->Reserved));
}
