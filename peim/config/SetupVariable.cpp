// Reading the "Setup" variable.

#include "PeiSupport.h"
#include "SetupConfig.h"
#include "pi/Guids.h"

SETUP_CONFIG* AllocateSetupBuffer() { return static_cast<SETUP_CONFIG*>(AllocateZeroedPool(kSetupVariableSize)); }

const EFI_PEI_READ_ONLY_VARIABLE2_PPI* LocateVariableService(const EFI_PEI_SERVICES** PeiServices) {
  void* Ppi = nullptr;
  (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, &Ppi);
  return static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(Ppi);
}

EFI_STATUS ReadSetup(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables, SETUP_CONFIG* Setup) {
  if (Variables == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Size = kSetupVariableSize;
  EFI_STATUS Status = Variables->GetVariable(Variables, u"Setup", &gSetupVariableGuid, nullptr, &Size, Setup);
  if (EFI_ERROR(Status)) {
    // A variable store may leave part of a failed read behind.
    ZeroBytes(Setup, kSetupVariableSize);
  }
  return Status;
}

EFI_STATUS ReadSetupVariable(const EFI_PEI_SERVICES** PeiServices, SETUP_CONFIG* Setup) {
  // Whatever goes wrong, the caller's copy holds zeros rather than stale stack bytes.
  ZeroBytes(Setup, sizeof(SETUP_CONFIG));

  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables = LocateVariableService(PeiServices);
  SETUP_CONFIG* Buffer = AllocateSetupBuffer();
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = ReadSetup(Variables, Buffer);
  CopyBytes(Setup, Buffer, sizeof(SETUP_CONFIG));
  return Status;
}
