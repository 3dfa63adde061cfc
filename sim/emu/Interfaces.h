// The size of each PPI interface the module installs or reads, by the PPI's GUID:
// what the emulated run copies of another module's interface, and what the
// differential compares of every PPI.
#pragma once

#include <cstdint>
#include <optional>

#include "BoardHook.h"
#include "Chipset.h"
#include "EngineUma.h"
#include "PlatformInfo.h"
#include "pi/Guids.h"
#include "pi/Ppis.h"

namespace sim {

bool operator==(const EFI_GUID& a, const EFI_GUID& b);

// Empty for a PPI without an interface the bench knows (End of PEI, the instance GUID
// PPI: their interface pointer is null).
inline std::optional<uint32_t> interfaceSize(const EFI_GUID& guid) {
  struct Known {
    const EFI_GUID* guid;
    uint32_t size;
  };
  static const Known kKnown[] = {
      {&gEfiPeiReadOnlyVariable2PpiGuid, sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI)},
      {&gEfiPeiStallPpiGuid, sizeof(EFI_PEI_STALL_PPI)},
      {&gPcdPpiGuid, sizeof(PCD_PPI)},
      {&gEfiPeiSmbusPpiGuid, sizeof(EFI_PEI_SMBUS_PPI)},
      {&gHandoffInfoPpiGuid, sizeof(HANDOFF_INFO_PPI)},
      {&gBoardHookPpiGuid, sizeof(BOARD_HOOK_PPI)},
      {&gEfiPeiResetPpiGuid, sizeof(EFI_PEI_RESET_PPI)},
      {&gPlatformPolicyPpiGuid, sizeof(PLATFORM_POLICY_PPI)},
      {&gChipsetConfigPpiGuid, sizeof(CHIPSET_CONFIG_PPI)},
      {&gFeatureFlagPpiGuid, 1},  // one flag byte
      {&gEngineUmaPpiGuid, sizeof(ENGINE_UMA_PPI)},
  };
  for (const Known& known : kKnown) {
    if (*known.guid == guid) {
      return known.size;
    }
  }
  return std::nullopt;
}

}  // namespace sim
