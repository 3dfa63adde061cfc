// Finding the PEI services, and thin wrappers over the PPI and allocation services.

#include "PeiSupport.h"
#include "hw/Primitives.h"
#include "pi/Guids.h"

// The PEI Foundation keeps the pointer to the services-table pointer in the dword
// just below the interrupt descriptor table.
const EFI_PEI_SERVICES** FindPeiServices() {
  IA32_DESCRIPTOR Idtr;
  ReadIdtr(&Idtr);
  const void* Slot = PhysicalAddressToPointer(Idtr.Base - sizeof(uint32_t));
  return *static_cast<const EFI_PEI_SERVICES** const*>(Slot);
}

EFI_STATUS LocateFirstPpi(const EFI_GUID* Guid, EFI_PEI_PPI_DESCRIPTOR** Descriptor, void** Ppi) {
  const EFI_PEI_SERVICES** PeiServices = FindPeiServices();
  return (*PeiServices)->LocatePpi(PeiServices, Guid, 0, Descriptor, Ppi);
}

// PCD_PPI must exist whenever the module runs; the lookup status is not examined.
PCD_PPI* LocatePcdPpi() {
  void* Ppi = nullptr;
  LocateFirstPpi(&gPcdPpiGuid, nullptr, &Ppi);
  return static_cast<PCD_PPI*>(Ppi);
}

EFI_STATUS InstallPpiDescriptor(const EFI_PEI_PPI_DESCRIPTOR* Descriptor) {
  const EFI_PEI_SERVICES** PeiServices = FindPeiServices();
  return (*PeiServices)->InstallPpi(PeiServices, Descriptor);
}

void* AllocatePoolBuffer(uint32_t Size) {
  const EFI_PEI_SERVICES** PeiServices = FindPeiServices();
  void* Buffer = nullptr;
  if (EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

void* AllocateZeroedPool(uint32_t Size) {
  void* Buffer = AllocatePoolBuffer(Size);
  if (Buffer != nullptr) {
    ZeroBytes(Buffer, Size);
  }
  return Buffer;
}

void* AllocateBootPages(uint32_t PageCount) {
  if (PageCount == 0) {
    return nullptr;
  }
  const EFI_PEI_SERVICES** PeiServices = FindPeiServices();
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR((*PeiServices)->AllocatePages(PeiServices, EfiBootServicesData, PageCount, &Address))) {
    return nullptr;
  }
  return PhysicalAddressToPointer(static_cast<uint32_t>(Address));
}
