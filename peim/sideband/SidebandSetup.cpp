// The fixed port-0x17 and port-0x18 sequences, and the sideband buffer and mode that
// the post-memory hook sets up from "Setup".

#include <stddef.h>

#include "PeiSupport.h"
#include "SetupConfig.h"
#include "Sideband.h"
#include "SocStepping.h"
#include "hw/Primitives.h"

namespace {

struct SIDEBAND_SETTING {
  uint32_t Register;
  uint32_t Value;
};

// A port-0x18 setting; a row marked ByStepping takes EarlyValue on steppings 0 and 1.
struct PORT18_SETTING {
  uint32_t Register;
  uint32_t Value;
  bool ByStepping = false;
  uint32_t EarlyValue = 0;
};

constexpr uint8_t kFirstLateStepping = 2;
constexpr uint8_t kSteppingNotRead = 0xFF;  // GetSocStepping answers 0..8

constexpr PORT18_SETTING kPort18Sequence[] = {
    {0x0000, 0x30000000},
    {0x9700, 0x00000001},
    {0x9704, 0x00000003, true, 0x0000001B},
    {0x9708, 0x00000002, true, 0x0000001A},
    {0x970C, 0x00000001, true, 0x00000019},
    {0x9C00, 0x00000001},
    {0x9C04, 0x00002728},
    {0x9C08, 0x00002829},
    {0x9C0C, 0x0000292A},
    {0x9900, 0x00000001},
    {0x9904, 0x00000001},
    {0x9908, 0x00000102},
    {0x990C, 0x00000203},
    {0x0080, 0x00000001},
    {0x0084, 0x00000001},
    {0x0088, 0x00000102},
    {0x008C, 0x00000203},
    {0x00A8, 0x00000006},
};

// A recorded pass ends with a write of 0x100 OR the low byte of the next entry number,
// shifted into bits 16..8, to this register; the write is itself recorded.
constexpr uint32_t kPort18RecordCloseRegister = 0x0008;
constexpr uint32_t kRecordCloseFlag = 0x100;
constexpr uint32_t kRecordCloseSequenceMask = 0xFF;

// The port-0x17 sequence: two writes, the port-0x18 sequence, then the rest.
constexpr SIDEBAND_SETTING kPort17Opening[] = {
    {0x1004, 0x00000000},
    {0x2004, 0x008D2000},
};

constexpr SIDEBAND_SETTING kPort17Closing[] = {
    {0x1004, 0x3FFF0040}, {0x1100, 0x00000005}, {0x1140, 0x00000001}, {0x1180, 0x00000001},
    {0x11C0, 0x00000002}, {0x1004, 0x3FFF0000}, {0x2004, 0x408D4102}, {0x2100, 0x00020000},
    {0x2104, 0x00020000}, {0x2108, 0x00020000}, {0x210C, 0x00000000}, {0x2110, 0x00000000},
    {0x2114, 0x00000000}, {0x2118, 0x00000000}, {0x211C, 0x00000000}, {0x2120, 0x00000000},
    {0x2008, 0x00000000}, {0x200C, 0x00000000}, {0x2004, 0x008D0202}, {0x1004, 0x00000080},
};

template <size_t Count>
void WritePort17Settings(const SIDEBAND_SETTING (&Settings)[Count]) {
  for (const SIDEBAND_SETTING& Setting : Settings) {
    WriteSidebandPort17(Setting.Register, Setting.Value);
  }
}

// Port-0x17 registers that describe the sideband buffer.
constexpr uint32_t kPort17BufferBase = 0x201C;      // address bits 31..0
constexpr uint32_t kPort17BufferBaseHigh = 0x2020;  // address bits 63..32
constexpr uint32_t kPort17BufferSize = 0x2024;      // N / 2, for a live buffer of N pages

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kKiBPerPageShift = 2;
// The upper half of the allocation receives the copy of the previous buffer.
constexpr uint32_t kBufferHalves = 2;

// Port-0x04 register 0x06: the sideband mode in bits 17..16. It is written with only
// byte 2 enabled, so bits 23..16 are all the write changes.
constexpr uint32_t kPort04ModeRegister = 0x06;
constexpr uint32_t kModeFieldShift = 16;
constexpr uint32_t kModeFieldMask = 0x3u << kModeFieldShift;
constexpr uint8_t kModeFieldByteEnables = 0x4;

// The field value each "Setup" mode selects (modes 0 and 1 swap); any other mode
// leaves the register as it was read.
constexpr uint32_t kModeFieldBySetup[] = {0x1, 0x0, 0x2, 0x3};
constexpr uint8_t kSetupModeCount = sizeof(kModeFieldBySetup) / sizeof(kModeFieldBySetup[0]);
// The mode in which the port-0x17 and port-0x18 sequences run.
constexpr uint8_t kSetupModeSequences = 3;

}  // namespace

void ProgramPort18Sequence() {
  // The stepping is read once, just before the first setting that depends on it.
  uint8_t Stepping = kSteppingNotRead;
  for (const PORT18_SETTING& Setting : kPort18Sequence) {
    uint32_t Value = Setting.Value;
    if (Setting.ByStepping) {
      if (Stepping == kSteppingNotRead) {
        Stepping = GetSocStepping();
      }
      if (Stepping < kFirstLateStepping) {
        Value = Setting.EarlyValue;
      }
    }
    WriteSidebandPort18(Setting.Register, Value);
  }

  if (Port18RecordMode == 1) {
    uint32_t Close = ((Port18RecordSequence & kRecordCloseSequenceMask) | kRecordCloseFlag) << 8;
    WriteSidebandPort18(kPort18RecordCloseRegister, Close);
  }
}

void ProgramPort17Sequence() {
  WritePort17Settings(kPort17Opening);
  ProgramPort18Sequence();
  WritePort17Settings(kPort17Closing);
}

void SetupSidebandBuffer(const EFI_PEI_SERVICES** PeiServices) {
  SETUP_CONFIG Setup;
  if (ReadSetupVariable(PeiServices, &Setup) == EFI_OUT_OF_RESOURCES) {
    return;
  }

  // N pages of live buffer; a failed allocation counts as no buffer.
  uint32_t Pages = SetupWord(&Setup, kSetupSidebandBufferKiB) >> kKiBPerPageShift;
  uint32_t Base = 0;
  if (Pages != 0) {
    EFI_PHYSICAL_ADDRESS Address = 0;
    if (EFI_ERROR((*PeiServices)->AllocatePages(PeiServices, EfiRuntimeServicesData, kBufferHalves * Pages,
                                                &Address))) {
      Pages = 0;
    } else {
      Base = static_cast<uint32_t>(Address);
    }
  }

  if (Pages != 0) {
    // A unit that still holds a buffer from before keeps its content: it is copied into
    // the upper half of the new allocation.
    uint32_t Previous = SidebandRead32(kSidebandRead, kSidebandPort17, kPort17BufferBase, kSidebandAllBytes);
    if (Previous != 0) {
      Previous = SidebandRead32(kSidebandRead, kSidebandPort17, kPort17BufferBase, kSidebandAllBytes);
      (*PeiServices)->CopyMem(PhysicalAddressToPointer(Base + Pages * kPageSize), PhysicalAddressToPointer(Previous),
                              Pages * kPageSize);
    }
  }
  WriteSidebandPort17(kPort17BufferBase, Base);
  WriteSidebandPort17(kPort17BufferBaseHigh, 0);
  WriteSidebandPort17(kPort17BufferSize, Pages >> 1);

  uint32_t Mode = SidebandRead32(kSidebandRegisterRead, kSidebandPort04, kPort04ModeRegister, kSidebandAllBytes);
  uint8_t SetupMode = SetupByte(&Setup, kSetupSidebandMode);
  if (SetupMode < kSetupModeCount) {
    Mode = (Mode & ~kModeFieldMask) | (kModeFieldBySetup[SetupMode] << kModeFieldShift);
  }
  if (SetupMode == kSetupModeSequences && Pages != 0 && SetupByte(&Setup, kSetupSidebandSequences) == 1) {
    // The port-0x18 sequence goes out twice: directly inside the port-0x17 sequence,
    // then on its own as recorded entries. Record mode stays on afterwards.
    Port18RecordMode = 0;
    ProgramPort17Sequence();
    Port18RecordMode = 1;
    ProgramPort18Sequence();
  }
  SidebandWriteDataFirst32(kSidebandRegisterWrite, kSidebandPort04, kPort04ModeRegister, kModeFieldByteEnables, Mode);
}
