// ENGINE_UMA_PPI: the UMA size the engine device asks for, the message that its
// region is in place, and the resets it may ask for in return.

#include "EngineUma.h"

#include "Delay.h"
#include "PeiSupport.h"
#include "hw/RegisterAccess.h"
#include "pi/Guids.h"
#include "pi/Ppis.h"

namespace {

constexpr uint32_t Engine(uint32_t Register) { return PciAddress(0, 26, 0, Register); }

constexpr uint32_t kEngineIdentifiers = Engine(0x00);   // bits 31..16 the device identifier
constexpr uint32_t kEngineCommand = Engine(0x04);
constexpr uint32_t kEngineBar0 = Engine(0x10);
constexpr uint32_t kEngineBar1 = Engine(0x14);
constexpr uint32_t kEngineToHost = Engine(0x40);        // bit 28 answered, bits 27..25 action
constexpr uint32_t kEngineSizeStatus = Engine(0x44);    // bit 31 valid, bit 30 failure, 15..0 KiB
constexpr uint32_t kHostToEngine = Engine(0x60);
constexpr uint32_t kEngineSetup = Engine(0x80);
constexpr uint32_t kUmaControl = Engine(0xC0);          // bits 11..8 base bits 35..32, bit 0 in place
constexpr uint32_t kUmaBase = Engine(0xC4);
constexpr uint32_t kUmaSize = Engine(0xC8);

constexpr uint16_t kFirstEngineId = 0x0F18;
constexpr uint16_t kLastEngineId = 0x0F1B;
constexpr uint32_t kEngineBar0Value = 0xCE000000;
constexpr uint32_t kEngineBar1Value = 0xCE100000;
constexpr uint32_t kEngineCommandValue = 0x00000106;  // memory space, bus master, SERR
constexpr uint32_t kEngineSetupValue = 0x4803A001;

constexpr uint32_t kSizeValid = 1u << 31;
constexpr uint32_t kEngineFailure = 1u << 30;
constexpr uint32_t kEngineAnswered = 1u << 28;
constexpr uint32_t kInitDoneMessage = 0x10;  // in bits 31..24 of the message
constexpr uint32_t kUmaInPlace = 1u << 0;
constexpr uint32_t kMaximumUmaMb = 31;

// The four PCIe root ports get temporary secondary and subordinate buses 1 to 4.
constexpr uint32_t kRootPortBusNumbers[][2] = {
    {PciAddress(0, 28, 0, 0x18), 0x00010100},
    {PciAddress(0, 28, 1, 0x18), 0x00020200},
    {PciAddress(0, 28, 2, 0x18), 0x00030300},
    {PciAddress(0, 28, 3, 0x18), 0x00040400},
};

// Power-management block registers the engine depends on.
constexpr uint32_t kPmcEngineStatus = 0xFED0300C;   // bit 8 set: look at the mode below
constexpr uint32_t kPmcEngineMode = 0xFED0302C;     // bits 3..0
constexpr uint32_t kPmcEngineEnable = 0xFED03034;   // bit 19 cleared when there is no engine
constexpr uint32_t kPmcEngineStatusValid = 1u << 8;
constexpr uint32_t kPmcEngineEnableBit = 1u << 19;

// Reset control: bit 1 system reset, bit 2 starts the reset, bit 3 full reset.
constexpr uint16_t kResetControl = 0xCF9;
constexpr uint8_t kResetKindMask = 0xF1;
constexpr uint8_t kCpuReset = 0x06;
constexpr uint8_t kFullReset = 0x0E;
constexpr uint32_t kChipsetIoBar = PciAddress(0, 31, 0, 0x48);
constexpr uint16_t kGlobalResetRegister = 0x60;  // from the I/O base of 0:31.0
constexpr uint32_t kIoBarFlags = 0x3;
constexpr uint32_t kGlobalReset = 1u << 30;

constexpr uint8_t kActionCpuReset = 1;
constexpr uint8_t kActionFullReset = 2;
constexpr uint8_t kActionGlobalReset = 6;

// The engine answers within milliseconds; one that has not after this long never
// will. The size request is polled without delay, the init-done answer every 1 ms.
constexpr uint32_t kSizePolls = 100000;
constexpr uint32_t kAnswerWaits = 5000;

constexpr uint32_t kAnswerStallMicroseconds = 1000;
constexpr uint32_t kFirstStallMicroseconds = 1100;

// With stepping modes 0, 4, 5 and 6 the engine takes no UMA.
bool EngineModeWithoutUma(uint32_t Mode) { return Mode == 0 || (Mode >= 4 && Mode <= 6); }

void ProgramEngineBars() {
  LegacyPciWrite32(kEngineBar0, kEngineBar0Value);
  LegacyPciWrite32(kEngineBar1, kEngineBar1Value);
  LegacyPciWrite32(kEngineCommand, kEngineCommandValue);
}

// Without the stall service the delay service waits as long.
void Stall(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, uint32_t Microseconds) {
  if (StallPpi != nullptr) {
    StallPpi->Stall(PeiServices, StallPpi, Microseconds);
  } else {
    DelayMicroseconds(Microseconds);
  }
}

const ENGINE_UMA_PPI kEngineUmaPpi = {GetUmaSize, SendUmaInitDone, PerformEngineAction};

}  // namespace

const EFI_PEI_PPI_DESCRIPTOR gEngineUmaPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gEngineUmaPpiGuid,
    const_cast<ENGINE_UMA_PPI*>(&kEngineUmaPpi),
};

// The UMA size the engine asks for, in MiB (0 to 31); 0 when there is no engine, when
// its mode takes none, when it reports a failure, or when it never answers.
uint32_t EFIAPI GetUmaSize() {
  for (const auto& Port : kRootPortBusNumbers) {
    LegacyPciOr32(Port[0], Port[1]);
  }

  uint16_t DeviceId = static_cast<uint16_t>(LegacyPciRead32(kEngineIdentifiers) >> 16);
  if (DeviceId < kFirstEngineId || DeviceId > kLastEngineId) {
    MmioAnd32(kPmcEngineEnable, ~kPmcEngineEnableBit);
    return 0;
  }
  if ((MmioRead32(kPmcEngineStatus) & kPmcEngineStatusValid) != 0 &&
      EngineModeWithoutUma(MmioRead32(kPmcEngineMode) & 0xF)) {
    return 0;
  }

  LegacyPciWrite32(kEngineSetup, kEngineSetupValue);
  LegacyPciWrite32(kEngineBar0, kEngineBar0Value);
  LegacyPciWrite32(kEngineBar1, kEngineBar1Value);
  LegacyPciWrite32(kEngineCommand, kEngineCommandValue);

  uint32_t SizeStatus = 0;
  for (uint32_t Poll = 0; Poll < kSizePolls; Poll++) {
    SizeStatus = LegacyPciRead32(kEngineSizeStatus);
    if ((SizeStatus & (kSizeValid | kEngineFailure)) != 0) {
      break;
    }
  }
  LegacyPciRead32(kEngineToHost);

  uint32_t SizeKb = 0;
  if ((SizeStatus & kSizeValid) != 0) {
    SizeKb = LegacyPciRead32(kEngineSizeStatus) & 0xFFFF;
  }
  uint32_t SizeMb = SizeKb >> 10;
  return SizeMb > kMaximumUmaMb ? kMaximumUmaMb : SizeMb;
}

// Tells the engine where its region lies and that memory works, waits for its answer
// and performs the action it asks for. EFI_UNSUPPORTED for a region of size 0, for an
// engine that reports a failure, and for one that never answers; does not return
// when the engine asks for a reset.
EFI_STATUS EFIAPI SendUmaInitDone(const EFI_PEI_SERVICES** PeiServices, void*, uint8_t InitStatus, uint32_t UmaBaseMb,
                                  uint32_t UmaSizeMb) {
  void* Ppi = nullptr;
  (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiStallPpiGuid, 0, nullptr, &Ppi);
  auto* StallPpi = static_cast<const EFI_PEI_STALL_PPI*>(Ppi);

  ProgramEngineBars();
  if (UmaSizeMb == 0) {
    return EFI_UNSUPPORTED;
  }

  LegacyPciWrite32(kUmaBase, UmaBaseMb << 20);
  LegacyPciOr32(kUmaControl, ((UmaBaseMb >> 12) & 0xF) << 8);
  LegacyPciWrite32(kUmaSize, UmaSizeMb << 20);
  LegacyPciOr32(kUmaControl, kUmaInPlace);

  uint32_t Answer = LegacyPciRead32(kEngineToHost);
  // Bit 28 of the message is always set; InitStatus also reaches bits 31..24 and 3..0.
  uint32_t Message = (static_cast<uint32_t>(InitStatus | kInitDoneMessage) << 24) | (InitStatus & 0x0Fu);
  LegacyPciOr32(kHostToEngine, Message);
  Stall(PeiServices, StallPpi, kFirstStallMicroseconds);

  if ((LegacyPciRead32(kEngineSizeStatus) & kEngineFailure) != 0) {
    return EFI_UNSUPPORTED;
  }
  for (uint32_t Wait = 0; (Answer & kEngineAnswered) == 0; Wait++) {
    if (Wait == kAnswerWaits) {
      return EFI_UNSUPPORTED;
    }
    Stall(PeiServices, StallPpi, kAnswerStallMicroseconds);
    Answer = LegacyPciRead32(kEngineToHost);
  }
  return PerformEngineAction(PeiServices, static_cast<uint8_t>((Answer >> 25) & 0x7));
}

// Actions 1, 2 and 6 reset the platform (CPU, full and global reset) and do not
// return; every other action is nothing to do.
EFI_STATUS EFIAPI PerformEngineAction(const EFI_PEI_SERVICES**, uint8_t Action) {
  if (Action != kActionCpuReset && Action != kActionFullReset && Action != kActionGlobalReset) {
    return EFI_SUCCESS;
  }
  uint8_t Reset = IoRead8(kResetControl) & kResetKindMask;
  if (Action == kActionCpuReset) {
    Reset |= kCpuReset;
  } else {
    if (Action == kActionGlobalReset) {
      // The base-address register keeps its enable in bit 1 and another flag in bit 0;
      // both are cleared to give the block's base.
      uint16_t Port = static_cast<uint16_t>((LegacyPciRead32(kChipsetIoBar) & ~kIoBarFlags) + kGlobalResetRegister);
      IoOr32(Port, kGlobalReset);
    }
    Reset |= kFullReset;
  }
  IoWrite8(kResetControl, Reset);
  HaltForever();
}
