/*
 * Turns GUIDs and status codes into text for printing. A GUID is looked up by value in a fixed
 * table, and a status in a switch. Neither lookup fails on an unknown value: the GUID falls back
 * to its registry form and the status to hex, so the caller gets printable text either way.
 */
#include "pi/Names.h"

#include <cstdio>
#include <cstring>

#include "base/Text.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"

namespace sim {

namespace {

// Points at the published GUID instead of copying it; guidName compares the values behind the
// pointers, so a caller's own copy of a GUID is recognised too.
struct KnownGuid {
  const EFI_GUID* guid;
  const char* name;
};

// Scanned from the top, so if two entries held equal GUIDs the earlier name would be returned.
const KnownGuid kKnownGuids[] = {
    {&published::kReadOnlyVariable2Ppi, "EFI_PEI_READ_ONLY_VARIABLE2_PPI"},
    {&published::kStallPpi, "EFI_PEI_STALL_PPI"},
    {&published::kPcdPpi, "PCD_PPI"},
    {&published::kSmbusPpi, "EFI_PEI_SMBUS_PPI"},
    {&published::kHandoffInfoPpi, "HANDOFF_INFO_PPI"},
    {&published::kEndOfPeiPhasePpi, "EFI_PEI_END_OF_PEI_PHASE_PPI"},
    {&published::kBoardHookPpi, "BOARD_HOOK_PPI"},
    {&published::kResetPpi, "EFI_PEI_RESET_PPI"},
    {&published::kPlatformPolicyPpi, "PLATFORM_POLICY_PPI"},
    {&published::kChipsetConfigPpi, "CHIPSET_CONFIG_PPI"},
    {&published::kFeatureFlagPpi, "FEATURE_FLAG_PPI"},
    {&published::kEngineUmaPpi, "ENGINE_UMA_PPI"},
    {&published::kFvInMemoryPpi, "FV_IN_MEMORY_PPI"},
    {&published::kInstanceGuidNotifyPpi, "{7F4158D3-074D-456D-8CB2-01F9C8F79DAA}"},
    {&published::kPlatformInfoHob, "PLATFORM_INFO_HOB"},
    {&published::kFlashBlockHob, "FLASH_BLOCK_HOB"},
    {&published::kTscFrequencyHob, "TSC_FREQUENCY_HOB"},
    {&published::kPmicOpsHob, "PMIC_OPS_HOB"},
    {&published::kMemoryTypeInformation, "MemoryTypeInformation"},
    {&published::kSetupVariableVendor, "Setup vendor"},
    {&published::kGlobalVariableVendor, "EFI_GLOBAL_VARIABLE"},
};

}  // namespace

// Comparing raw bytes is enough because the GUID's fields fill its 16 bytes with no padding
// between them.
bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

std::string formatGuid(const EFI_GUID& g) {
  // The text takes 38 characters, made of 32 hex digits, four hyphens and two braces, plus the
  // terminating null: 39 of the 40 bytes.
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

std::string statusName(EFI_STATUS status) {
  switch (status) {
    case published::EFI_SUCCESS: return "EFI_SUCCESS";
    case published::EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case published::EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case published::EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case published::EFI_DEVICE_ERROR: return "EFI_DEVICE_ERROR";
    case published::EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case published::EFI_NOT_FOUND: return "EFI_NOT_FOUND";
    case published::EFI_NO_RESPONSE: return "EFI_NO_RESPONSE";
  }
  // Also reached by codes without the error bit, other than EFI_SUCCESS.
  return lowerHex(status, 8);
}

}  // namespace sim
