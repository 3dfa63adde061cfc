/*
 * Turns a GUID into readable text: guidName searches a fixed table for an exact match and
 * otherwise falls back on formatGuid, so an unlisted GUID still yields a distinct string.
 */
#include "pei/GuidNames.h"

#include <cstdio>
#include <cstring>

#include "pi/Guids.h"

namespace sim {

namespace {

struct KnownGuid {
  const EFI_GUID* guid;
  const char* name;
};

// Pointers, not copies, so each GUID keeps its single definition elsewhere. The search runs top to
// bottom and the first match wins.
const KnownGuid kKnownGuids[] = {
    {&gEfiPeiReadOnlyVariable2PpiGuid, "EFI_PEI_READ_ONLY_VARIABLE2_PPI"},
    {&gEfiPeiStallPpiGuid, "EFI_PEI_STALL_PPI"},
    {&gPcdPpiGuid, "PCD_PPI"},
    {&gEfiPeiSmbusPpiGuid, "EFI_PEI_SMBUS_PPI"},
    {&gHandoffInfoPpiGuid, "HANDOFF_INFO_PPI"},
    {&gEfiPeiEndOfPeiPhasePpiGuid, "EFI_PEI_END_OF_PEI_PHASE_PPI"},
    {&gBoardHookPpiGuid, "BOARD_HOOK_PPI"},
    {&gEfiPeiResetPpiGuid, "EFI_PEI_RESET_PPI"},
    {&gPlatformPolicyPpiGuid, "PLATFORM_POLICY_PPI"},
    {&gChipsetConfigPpiGuid, "CHIPSET_CONFIG_PPI"},
    {&gFeatureFlagPpiGuid, "FEATURE_FLAG_PPI"},
    {&gEngineUmaPpiGuid, "ENGINE_UMA_PPI"},
    {&gFvInMemoryPpiGuid, "FV_IN_MEMORY_PPI"},
    {&gInstanceGuidNotifyPpiGuid, "{7F4158D3-074D-456D-8CB2-01F9C8F79DAA}"},
    {&gPlatformInfoHobGuid, "PLATFORM_INFO_HOB"},
    {&gFlashBlockHobGuid, "FLASH_BLOCK_HOB"},
    {&gTscFrequencyHobGuid, "TSC_FREQUENCY_HOB"},
    {&gPmicOpsHobGuid, "PMIC_OPS_HOB"},
    {&gMemoryTypeInformationGuid, "MemoryTypeInformation"},
    {&gSetupVariableGuid, "Setup vendor"},
    {&gEfiGlobalVariableGuid, "EFI_GLOBAL_VARIABLE"},
};

}  // namespace

// Compares all 16 bytes, which is exact because the structure has no padding: 4 + 2 + 2 + 8.
bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

std::string formatGuid(const EFI_GUID& g) {
  // The text takes 38 characters, 32 digits, 4 dashes and 2 braces, plus the terminator: 39 of the
  // 40.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string guidName(const EFI_GUID& guid) {
  for (const KnownGuid& known : kKnownGuids) {
    if (*known.guid == guid) {
      return known.name;
    }
  }
  return formatGuid(guid);
}

}  // namespace sim
