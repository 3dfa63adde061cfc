// The platform information record: the data of PLATFORM_INFO_HOB, 0xF1 packed
// little-endian bytes that later phases read. PreMemoryInit creates it from zeros;
// EarlyPlatformInit completes it in place.
#pragma once

#include "SetupConfig.h"
#include "pi/Ppis.h"

#pragma pack(push, 1)
struct PLATFORM_INFO {
  uint8_t Reserved00[2];
  uint8_t BoardId;
  uint8_t BoardRev;
  uint32_t SmbusTableSelect;
  uint8_t Reserved08[3];
  uint16_t HostBridgeDeviceId;
  uint8_t HostBridgeRevisionId;
  uint16_t ChipsetDeviceId;
  uint8_t ChipsetRevisionId;
  uint8_t Reserved11[4];
  uint32_t PciMemoryBase;
  uint32_t PciMemoryLimit;
  // Default1D..Default70 and DefaultED are values later phases read; this module
  // only ever gives them their defaults.
  uint32_t Default1D;
  uint32_t Default21;
  uint32_t Default25;
  uint32_t Default29;
  uint64_t PciExpressBase;
  uint32_t PciExpressSize;
  uint8_t Reserved39;
  uint16_t Default3A;
  uint8_t Reserved3C[4];
  uint32_t MemoryCeilingCopy;
  uint32_t MemoryCeiling;
  uint8_t Reserved48[28];
  uint32_t Default64;
  uint32_t Default68;
  uint32_t Default6C;
  uint32_t Default70;
  uint8_t Reserved74[4];
  uint16_t MmioSizeInMb;  // from the memory ceiling up to 4 GiB
  uint8_t Default7A;
  uint8_t Reserved7B[18];
  uint8_t Default8D;
  uint8_t Reserved8E[72];
  uint8_t SetupOptionD6;  // 1 when "Setup" byte 0x1E2 is 1
  uint32_t SubsystemId;
  uint8_t ReservedDB[2];
  char OemId[8];
  char OemTableId[8];
  uint16_t DefaultED;
  uint8_t PlatformVariant;  // copy of "Setup" byte 0x1FD
  uint8_t PlatformClass;
};
#pragma pack(pop)

static_assert(sizeof(PLATFORM_INFO) == 0xF1);
static_assert(offsetof(PLATFORM_INFO, BoardId) == 0x02);
static_assert(offsetof(PLATFORM_INFO, BoardRev) == 0x03);
static_assert(offsetof(PLATFORM_INFO, SmbusTableSelect) == 0x04);
static_assert(offsetof(PLATFORM_INFO, HostBridgeDeviceId) == 0x0B);
static_assert(offsetof(PLATFORM_INFO, HostBridgeRevisionId) == 0x0D);
static_assert(offsetof(PLATFORM_INFO, ChipsetDeviceId) == 0x0E);
static_assert(offsetof(PLATFORM_INFO, ChipsetRevisionId) == 0x10);
static_assert(offsetof(PLATFORM_INFO, PciMemoryBase) == 0x15);
static_assert(offsetof(PLATFORM_INFO, PciMemoryLimit) == 0x19);
static_assert(offsetof(PLATFORM_INFO, Default1D) == 0x1D);
static_assert(offsetof(PLATFORM_INFO, Default29) == 0x29);
static_assert(offsetof(PLATFORM_INFO, PciExpressBase) == 0x2D);
static_assert(offsetof(PLATFORM_INFO, PciExpressSize) == 0x35);
static_assert(offsetof(PLATFORM_INFO, Default3A) == 0x3A);
static_assert(offsetof(PLATFORM_INFO, MemoryCeilingCopy) == 0x40);
static_assert(offsetof(PLATFORM_INFO, MemoryCeiling) == 0x44);
static_assert(offsetof(PLATFORM_INFO, Default64) == 0x64);
static_assert(offsetof(PLATFORM_INFO, Default70) == 0x70);
static_assert(offsetof(PLATFORM_INFO, MmioSizeInMb) == 0x78);
static_assert(offsetof(PLATFORM_INFO, Default7A) == 0x7A);
static_assert(offsetof(PLATFORM_INFO, Default8D) == 0x8D);
static_assert(offsetof(PLATFORM_INFO, SetupOptionD6) == 0xD6);
static_assert(offsetof(PLATFORM_INFO, SubsystemId) == 0xD7);
static_assert(offsetof(PLATFORM_INFO, OemId) == 0xDD);
static_assert(offsetof(PLATFORM_INFO, OemTableId) == 0xE5);
static_assert(offsetof(PLATFORM_INFO, DefaultED) == 0xED);
static_assert(offsetof(PLATFORM_INFO, PlatformVariant) == 0xEF);
static_assert(offsetof(PLATFORM_INFO, PlatformClass) == 0xF0);

// PLATFORM_POLICY_PPI: 41 bytes that other modules read, built from "Setup".
#pragma pack(push, 1)
struct PLATFORM_POLICY_PPI {
  uint8_t Reserved00[0x13];
  uint8_t Enabled13;
  uint8_t Enabled14;
  uint8_t Reserved15[2];
  uint16_t Device2ControlRange;  // "Setup" 0x11B
  uint8_t Device2ControlField;   // "Setup" 0x11D
  uint8_t Device2ControlMode;    // "Setup" 0x117
  uint8_t Reserved1B;
  uint8_t Option1C;               // "Setup" 0x11C
  uint8_t Device2ControlAllowed;  // "Setup" 0x116, 0 when the mode is 2
  uint8_t SteppingOption;         // "Setup" 0x1D9; 2 resolves by SoC stepping
  uint8_t Reserved1F[8];
  uint8_t Option27;  // "Setup" 0x12A
  uint8_t Option28;  // "Setup" 0x12B; 3 resolves by the platform variant
};
#pragma pack(pop)

static_assert(sizeof(PLATFORM_POLICY_PPI) == 0x29);
static_assert(offsetof(PLATFORM_POLICY_PPI, Enabled13) == 0x13);
static_assert(offsetof(PLATFORM_POLICY_PPI, Device2ControlRange) == 0x17);
static_assert(offsetof(PLATFORM_POLICY_PPI, Device2ControlField) == 0x19);
static_assert(offsetof(PLATFORM_POLICY_PPI, Device2ControlMode) == 0x1A);
static_assert(offsetof(PLATFORM_POLICY_PPI, Option1C) == 0x1C);
static_assert(offsetof(PLATFORM_POLICY_PPI, Device2ControlAllowed) == 0x1D);
static_assert(offsetof(PLATFORM_POLICY_PPI, SteppingOption) == 0x1E);
static_assert(offsetof(PLATFORM_POLICY_PPI, Option27) == 0x27);
static_assert(offsetof(PLATFORM_POLICY_PPI, Option28) == 0x28);

// The record: the data of the first PLATFORM_INFO_HOB long enough to hold one, or null.
PLATFORM_INFO* FindPlatformRecord();
void SetPlatformInfoDefaults(PLATFORM_INFO* Record);
EFI_STATUS ApplyMemoryCeiling(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables, PLATFORM_INFO* Record);
EFI_STATUS InstallPlatformPolicyPpi(const EFI_PEI_SERVICES** PeiServices, const SETUP_CONFIG* Setup);
