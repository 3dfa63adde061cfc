// SETUP_CONFIG: the first 0x212 bytes of the "Setup" variable, the user's
// configuration, as the module reads them. Every byte the module looks at has a name
// here; the logic never indexes the data with a bare number.
#pragma once

#include "pi/Ppis.h"

constexpr uint32_t kSetupVariableSize = 700;  // the buffer every "Setup" read uses
constexpr uint32_t kSetupConfigSize = 0x212;

struct SETUP_CONFIG {
  uint8_t Bytes[kSetupConfigSize];
};
static_assert(sizeof(SETUP_CONFIG) == 0x212);

// Byte offsets into the "Setup" data. All fields are bytes except the sideband
// buffer size, a little-endian u16.
constexpr uint16_t kSetupCmosIndex16Value = 0x0E9;       // copied to extended CMOS 0x16
constexpr uint16_t kSetupCmosIndex13Base = 0x0EB;        // base of extended CMOS 0x13
constexpr uint16_t kSetupCmosIndex13NoHighBit = 0x0EE;   // 0 adds 0x80 to extended CMOS 0x13
constexpr uint16_t kSetupPowerEventCheckOff = 0x0F5;     // 0 enables the PMIC power-event check
constexpr uint16_t kSetupCmosIndex15Value = 0x0F9;       // copied to extended CMOS 0x15
constexpr uint16_t kSetupCmosIndex10Value = 0x0FA;       // copied to extended CMOS 0x10
constexpr uint16_t kSetupCmosIndex12Value = 0x107;       // copied to extended CMOS 0x12
constexpr uint16_t kSetupDevice2ControlAllowed = 0x116;  // 1 allows the Setup value for 0:2.0 offset 0x50
constexpr uint16_t kSetupDevice2ControlMode = 0x117;     // 2 suppresses that value; policy byte 0x1A
constexpr uint16_t kSetupDevice2ControlRange = 0x11B;    // 1 selects 0x100, else 0x200; policy u16 0x17
constexpr uint16_t kSetupPolicyByte1C = 0x11C;           // policy byte 0x1C
constexpr uint16_t kSetupDevice2ControlField = 0x11D;    // shifted left by 3 into 0:2.0 offset 0x50; policy 0x19
constexpr uint16_t kSetupPolicyByte27 = 0x12A;           // policy byte 0x27
constexpr uint16_t kSetupPolicyByte28 = 0x12B;  // policy byte 0x28 (3: by the platform variant); 2 writes 0xFED08026
constexpr uint16_t kSetupPortA0UpdatesOff = 0x151;  // 0 allows the port-0xA0 register updates
constexpr uint16_t kSetupPortA0EnableCount = 14;
constexpr uint16_t kSetupHpetEnable = 0x164;           // HPET enable of CHIPSET_CONFIG_PPI
constexpr uint16_t kSetupSmbusDeviceBits = 0x167;      // not 0 sets bits 1..0 of SMBus device byte 4
constexpr uint16_t kSetupFeatureFlag = 0x172;          // FEATURE_FLAG_PPI and the instance-GUID notification
constexpr uint16_t kSetupPolicyByte1E = 0x1D9;         // policy byte 0x1E (2: by SoC stepping)
constexpr uint16_t kSetupChipsetConfigByte31 = 0x1DA;  // byte 0x31 of CHIPSET_CONFIG_PPI
constexpr uint16_t kSetupRecordByteD6 = 0x1E2;         // 1 sets platform record byte 0xD6
constexpr uint16_t kSetupSidebandSequences = 0x1E7;    // 1 enables the port-0x17/0x18 sequences
constexpr uint16_t kSetupSidebandBufferKiB = 0x1E8;    // u16, sideband buffer size in KiB
constexpr uint16_t kSetupSidebandMode = 0x1EA;         // mode 0..3 for port-0x04 register 0x06 bits 17..16
constexpr uint16_t kSetupPcdToken12 = 0x1ED;           // not 0: PCD token 12 true
constexpr uint16_t kSetupPmBlockBit4 = 0x1F0;          // 1 or 2: bit 4 of 0xFED030B0
constexpr uint16_t kSetupPlatformVariant = 0x1FD;      // bit 7 chooses alternatives; copied to record 0xEF

constexpr uint8_t kPlatformVariantAlternative = 0x80;  // bit 7 of kSetupPlatformVariant

inline uint8_t SetupByte(const SETUP_CONFIG* Setup, uint16_t Offset) { return Setup->Bytes[Offset]; }

inline uint16_t SetupWord(const SETUP_CONFIG* Setup, uint16_t Offset) {
  return static_cast<uint16_t>(SetupByte(Setup, Offset) | (SetupByte(Setup, static_cast<uint16_t>(Offset + 1)) << 8));
}

// Reading "Setup" is three steps: allocate the buffer, locate the variable service,
// read. A caller takes them in the order its own service calls have (a hook that must
// fail before it touches anything allocates first; one that needs the service for more
// than "Setup" locates it first), so each step is its own call, and every hook that
// reads "Setup" does it with these three.
//
// A zeroed pool buffer of the 700 bytes every read offers the variable store, its
// first 0x212 the SETUP_CONFIG; null without pool. Zeroed, so that the bytes past a
// short variable read as 0.
SETUP_CONFIG* AllocateSetupBuffer();

// The variable service, or null when no module provides it.
const EFI_PEI_READ_ONLY_VARIABLE2_PPI* LocateVariableService(const EFI_PEI_SERVICES** PeiServices);

// Reads "Setup" into Setup, a buffer from AllocateSetupBuffer. Returns the status of
// GetVariable, or EFI_NOT_FOUND without the variable service (Variables null). A read
// that fails leaves the buffer all zero, so that its bytes read as 0.
EFI_STATUS ReadSetup(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables, SETUP_CONFIG* Setup);

// The three steps in the order locate, allocate, read, into the caller's copy of the
// first 0x212 bytes. Whatever fails leaves the copy all zero; when the buffer cannot
// be allocated the result is EFI_OUT_OF_RESOURCES, otherwise that of ReadSetup.
EFI_STATUS ReadSetupVariable(const EFI_PEI_SERVICES** PeiServices, SETUP_CONFIG* Setup);
