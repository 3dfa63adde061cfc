// PLATFORM_POLICY_PPI, built from "Setup" for other modules.

#include "PlatformInfo.h"
#include "SocStepping.h"
#include "pi/Guids.h"

namespace {

constexpr uint8_t kDevice2ControlSuppressed = 2;  // kSetupDevice2ControlMode
// This value and the 3 below are selectors, not settings: they are replaced before the policy is
// filled, so readers of the PPI never see them in these two fields.
constexpr uint8_t kResolveBySocStepping = 2;      // kSetupPolicyByte1E
constexpr uint8_t kResolveByPlatformVariant = 3;  // kSetupPolicyByte28

}  // namespace

// Builds the PPI in pool memory and installs it. When either pool block cannot be
// had, no PPI is installed. Always EFI_SUCCESS.
EFI_STATUS InstallPlatformPolicyPpi(const EFI_PEI_SERVICES** PeiServices, const SETUP_CONFIG* Setup) {
  void* DescriptorMemory = nullptr;
  void* PolicyMemory = nullptr;
  // Pool memory is used because the PEI Foundation keeps pointers to the descriptor and the table
  // after this function returns.
  if (EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, sizeof(EFI_PEI_PPI_DESCRIPTOR), &DescriptorMemory)) ||
      EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, sizeof(PLATFORM_POLICY_PPI), &PolicyMemory))) {
    return EFI_SUCCESS;
  }
  (*PeiServices)->SetMem(PolicyMemory, sizeof(PLATFORM_POLICY_PPI), 0);

  auto* Descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(DescriptorMemory);
  auto* Policy = static_cast<PLATFORM_POLICY_PPI*>(PolicyMemory);
  // All three descriptor fields are assigned here, so only the policy block needed clearing.
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = &gPlatformPolicyPpiGuid;
  Descriptor->Ppi = Policy;

  uint8_t Device2Mode = SetupByte(Setup, kSetupDevice2ControlMode);
  Policy->Device2ControlMode = Device2Mode;
  Policy->Device2ControlField = SetupByte(Setup, kSetupDevice2ControlField);
  Policy->Option1C = SetupByte(Setup, kSetupPolicyByte1C);
  Policy->Device2ControlRange = SetupByte(Setup, kSetupDevice2ControlRange);
  // Mode 2 forces this field to 0 whatever Setup holds, while Device2ControlMode still reports the
  // 2.
  Policy->Device2ControlAllowed =
      Device2Mode == kDevice2ControlSuppressed ? 0 : SetupByte(Setup, kSetupDevice2ControlAllowed);

  uint8_t SteppingOption = SetupByte(Setup, kSetupPolicyByte1E);
  // A 2 becomes 1 from stepping 2 upwards and 0 below it; any other byte, even 3, passes through
  // unchanged.
  if (SteppingOption == kResolveBySocStepping) {
    SteppingOption = GetSocStepping() >= 2 ? 1 : 0;
  }
  Policy->SteppingOption = SteppingOption;
  Policy->Enabled13 = 1;
  Policy->Enabled14 = 1;
  Policy->Option27 = SetupByte(Setup, kSetupPolicyByte27);

  uint8_t Option28 = SetupByte(Setup, kSetupPolicyByte28);
  // A 3 becomes 2 when the variant bit is set, otherwise 1; a stored 0 stays 0.
  if (Option28 == kResolveByPlatformVariant) {
    Option28 = (SetupByte(Setup, kSetupPlatformVariant) & kPlatformVariantAlternative) != 0 ? 2 : 1;
  }
  Policy->Option28 = Option28;

  (*PeiServices)->InstallPpi(PeiServices, Descriptor);
  // The policy is complete before InstallPpi, which can run notify callbacks at once; its status
  // is not examined.
  return EFI_SUCCESS;
}
