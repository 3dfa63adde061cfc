// The fixed port-0x17 and port-0x18 sequences, and the sideband buffer and mode that
// the post-memory hook sets up from "Setup".

#include <stddef.h>

#include "PeiSupport.h"
#include "SetupConfig.h"
#include "Sideband.h"
#include "SocStepping.h"
#include "hw/Primitives.h"
#include "regs/Host.h"
#include "regs/MessageBus.h"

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
    {SB18_REG_0000, 0x30000000},
    {SB18_REG_9700, 0x00000001},
    {SB18_REG_9704, 0x00000003, true, 0x0000001B},
    {SB18_REG_9708, 0x00000002, true, 0x0000001A},
    {SB18_REG_970C, 0x00000001, true, 0x00000019},
    {SB18_REG_9C00, 0x00000001},
    {SB18_REG_9C04, 0x00002728},
    {SB18_REG_9C08, 0x00002829},
    {SB18_REG_9C0C, 0x0000292A},
    {SB18_REG_9900, 0x00000001},
    {SB18_REG_9904, 0x00000001},
    {SB18_REG_9908, 0x00000102},
    {SB18_REG_990C, 0x00000203},
    {SB18_REG_0080, 0x00000001},
    {SB18_REG_0084, 0x00000001},
    {SB18_REG_0088, 0x00000102},
    {SB18_REG_008C, 0x00000203},
    {SB18_REG_00A8, 0x00000006},
};

// The port-0x17 sequence: two writes, the port-0x18 sequence, then the rest.
constexpr SIDEBAND_SETTING kPort17Opening[] = {
    {SB17_REG_1004, 0x00000000},
    {SB17_REG_2004, 0x008D2000},
};

constexpr SIDEBAND_SETTING kPort17Closing[] = {
    {SB17_REG_1004, 0x3FFF0040}, {SB17_REG_1100, 0x00000005}, {SB17_REG_1140, 0x00000001}, {SB17_REG_1180, 0x00000001},
    {SB17_REG_11C0, 0x00000002}, {SB17_REG_1004, 0x3FFF0000}, {SB17_REG_2004, 0x408D4102}, {SB17_REG_2100, 0x00020000},
    {SB17_REG_2104, 0x00020000}, {SB17_REG_2108, 0x00020000}, {SB17_REG_210C, 0x00000000}, {SB17_REG_2110, 0x00000000},
    {SB17_REG_2114, 0x00000000}, {SB17_REG_2118, 0x00000000}, {SB17_REG_211C, 0x00000000}, {SB17_REG_2120, 0x00000000},
    {SB17_REG_2008, 0x00000000}, {SB17_REG_200C, 0x00000000}, {SB17_REG_2004, 0x008D0202}, {SB17_REG_1004, 0x00000080},
};

template <size_t Count>
void WritePort17Settings(const SIDEBAND_SETTING (&Settings)[Count]) {
  for (const SIDEBAND_SETTING& Setting : Settings) {
    WriteSidebandPort17(Setting.Register, Setting.Value);
  }
}

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kKiBPerPageShift = 2;
// The upper half of the allocation receives the copy of the previous buffer.
constexpr uint32_t kBufferHalves = 2;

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

  // A recorded pass ends with the close flag and the low byte of the next entry number;
  // the write is itself recorded.
  if (Port18RecordMode == 1) {
    uint32_t Close =
        SB18_REG_0008_PASS_END.Place(SB18_REG_0008_PASS_END_CLOSE | static_cast<uint8_t>(Port18RecordSequence));
    WriteSidebandPort18(SB18_REG_0008, Close);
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
    if (EFI_ERROR(
            (*PeiServices)->AllocatePages(PeiServices, EfiRuntimeServicesData, kBufferHalves * Pages, &Address))) {
      Pages = 0;
    } else {
      Base = static_cast<uint32_t>(Address);
    }
  }

  if (Pages != 0) {
    // A unit that still holds a buffer from before keeps its content: it is copied into
    // the upper half of the new allocation.
    uint32_t Previous =
        SidebandRead32(HOST_SIDEBAND_CONTROL_OPCODE_READ, SB17_PORT, SB17_BUFFER_BASE, HOST_SIDEBAND_CONTROL_ALL_BYTES);
    if (Previous != 0) {
      Previous = SidebandRead32(HOST_SIDEBAND_CONTROL_OPCODE_READ, SB17_PORT, SB17_BUFFER_BASE,
                                HOST_SIDEBAND_CONTROL_ALL_BYTES);
      (*PeiServices)
          ->CopyMem(PhysicalAddressToPointer(Base + Pages * kPageSize), PhysicalAddressToPointer(Previous),
                    Pages * kPageSize);
    }
  }
  WriteSidebandPort17(SB17_BUFFER_BASE, Base);
  WriteSidebandPort17(SB17_BUFFER_BASE_HIGH, 0);
  WriteSidebandPort17(SB17_BUFFER_SIZE, Pages >> 1);

  uint32_t Mode = SidebandRead32(HOST_SIDEBAND_CONTROL_OPCODE_REGISTER_READ, SB04_PORT, SB04_REG_0006,
                                 HOST_SIDEBAND_CONTROL_ALL_BYTES);
  uint8_t SetupMode = SetupByte(&Setup, kSetupSidebandMode);
  if (SetupMode < kSetupModeCount) {
    Mode = (Mode & ~SB04_REG_0006_MODE.Mask) | (kModeFieldBySetup[SetupMode] << SB04_REG_0006_MODE.Shift);
  }
  if (SetupMode == kSetupModeSequences && Pages != 0 && SetupByte(&Setup, kSetupSidebandSequences) == 1) {
    // The port-0x18 sequence goes out twice: directly inside the port-0x17 sequence,
    // then on its own as recorded entries. Record mode stays on afterwards.
    Port18RecordMode = 0;
    ProgramPort17Sequence();
    Port18RecordMode = 1;
    ProgramPort18Sequence();
  }
  // Only byte 2 is enabled: bits 23..16, the mode's byte, are all the write changes.
  SidebandWriteDataFirst32(HOST_SIDEBAND_CONTROL_OPCODE_REGISTER_WRITE, SB04_PORT, SB04_REG_0006,
                           SB04_REG_0006_MODE_BYTE_ENABLES, Mode);
}
