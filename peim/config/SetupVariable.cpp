// Reading the "Setup" variable.

#include "PeiSupport.h"
#include "SetupConfig.h"
#include "pi/Guids.h"

EFI_STATUS ReadSetupVariable(const EFI_PEI_SERVICES** PeiServices, SETUP_CONFIG* Setup) {
  // Whatever goes wrong, the caller's copy holds zeros rather than stale pool bytes.
  ZeroBytes(Setup, sizeof(SETUP_CONFIG));

  void* Ppi = nullptr;
  (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, &Ppi);
  auto* Variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(Ppi);

  void* Buffer = AllocateZeroedPool(kSetupVariableSize);
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Variables == nullptr) {
    return EFI_NOT_FOUND;
  }

  UINTN Size = kSetupVariableSize;
  EFI_STATUS Status = Variables->GetVariable(Variables, u"Setup", &gSetupVariableGuid, nullptr, &Size, Buffer);
  if (!EFI_ERROR(Status)) {
    CopyBytes(Setup, Buffer, sizeof(SETUP_CONFIG));
  }
  return Status;
}
