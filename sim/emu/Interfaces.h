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
#include "pi/Ppis.h"
#include "pi/PublishedGuids.h"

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
      {&published::kReadOnlyVariable2Ppi, sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI)},
      {&published::kStallPpi, sizeof(EFI_PEI_STALL_PPI)},
      {&published::kPcdPpi, sizeof(PCD_PPI)},
      {&published::kSmbusPpi, sizeof(EFI_PEI_SMBUS_PPI)},
      {&published::kHandoffInfoPpi, sizeof(HANDOFF_INFO_PPI)},
      {&published::kBoardHookPpi, sizeof(BOARD_HOOK_PPI)},
      {&published::kResetPpi, sizeof(EFI_PEI_RESET_PPI)},
      {&published::kPlatformPolicyPpi, sizeof(PLATFORM_POLICY_PPI)},
      {&published::kChipsetConfigPpi, sizeof(CHIPSET_CONFIG_PPI)},
      {&published::kFeatureFlagPpi, 1},  // one flag byte
      {&published::kEngineUmaPpi, sizeof(ENGINE_UMA_PPI)},
  };
  for (const Known& known : kKnown) {
    if (*known.guid == guid) {
      return known.size;
    }
  }
  return std::nullopt;
}

}  // namespace sim
