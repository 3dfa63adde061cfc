// ENGINE_UMA_PPI: the UMA size the engine device asks for, the message that its
// region is in place, and the resets it may ask for in return.

#include "EngineUma.h"

#include "Delay.h"
#include "PeiSupport.h"
#include "hw/RegisterAccess.h"
#include "pi/Guids.h"
#include "pi/Ppis.h"
#include "regs/Engine.h"
#include "regs/Io500.h"
#include "regs/Lpc.h"
#include "regs/Pmc.h"
#include "regs/Reset.h"
#include "regs/RootPort.h"

namespace {

constexpr uint16_t kFirstEngineId = 0x0F18;
constexpr uint16_t kLastEngineId = 0x0F1B;
constexpr uint32_t kEngineBar0Value = 0xCE000000;
constexpr uint32_t kEngineBar1Value = 0xCE100000;
constexpr uint32_t kEngineCommandValue =
    ENGINE_COMMAND_MEMORY_SPACE.Mask | ENGINE_COMMAND_BUS_MASTER.Mask | ENGINE_COMMAND_SERR.Mask;
constexpr uint32_t kEngineSetupValue = 0x4803A001;

constexpr uint32_t kMaximumUmaMb = 31;

// The four PCIe root ports get temporary secondary and subordinate buses 1 to 4.
constexpr uint32_t kRootPortBusNumbers[RP_COUNT][2] = {
    {RP_BASE(0) + RP_BUS_NUMBERS, 0x00010100},
    {RP_BASE(1) + RP_BUS_NUMBERS, 0x00020200},
    {RP_BASE(2) + RP_BUS_NUMBERS, 0x00030300},
    {RP_BASE(3) + RP_BUS_NUMBERS, 0x00040400},
};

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
  LegacyPciWrite32(ENGINE_BASE + ENGINE_BAR0, kEngineBar0Value);
  LegacyPciWrite32(ENGINE_BASE + ENGINE_BAR1, kEngineBar1Value);
  LegacyPciWrite32(ENGINE_BASE + ENGINE_COMMAND, kEngineCommandValue);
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

  uint16_t DeviceId =
      static_cast<uint16_t>(LegacyPciRead32(ENGINE_BASE + ENGINE_IDENTIFIERS) >> ENGINE_IDENTIFIERS_DEVICE_ID.Shift);
  if (DeviceId < kFirstEngineId || DeviceId > kLastEngineId) {
    MmioAnd32(PMC_BASE + PMC_FUNC_DISABLE, ~PMC_FUNC_DISABLE_BIT19.Mask);
    return 0;
  }
  // The engine's mode counts only when the status says it is valid.
  if ((MmioRead32(PMC_BASE + PMC_ENGINE_STATUS) & PMC_ENGINE_STATUS_MODE_VALID.Mask) != 0 &&
      EngineModeWithoutUma(PMC_ENGINE_MODE_MODE.Get(MmioRead32(PMC_BASE + PMC_ENGINE_MODE)))) {
    return 0;
  }

  LegacyPciWrite32(ENGINE_BASE + ENGINE_SETUP, kEngineSetupValue);
  LegacyPciWrite32(ENGINE_BASE + ENGINE_BAR0, kEngineBar0Value);
  LegacyPciWrite32(ENGINE_BASE + ENGINE_BAR1, kEngineBar1Value);
  LegacyPciWrite32(ENGINE_BASE + ENGINE_COMMAND, kEngineCommandValue);

  uint32_t SizeStatus = 0;
  for (uint32_t Poll = 0; Poll < kSizePolls; Poll++) {
    SizeStatus = LegacyPciRead32(ENGINE_BASE + ENGINE_SIZE_STATUS);
    if ((SizeStatus & (ENGINE_SIZE_STATUS_VALID.Mask | ENGINE_SIZE_STATUS_FAILURE.Mask)) != 0) {
      break;
    }
  }
  LegacyPciRead32(ENGINE_BASE + ENGINE_ENGINE_TO_HOST);

  uint32_t SizeKb = 0;
  if ((SizeStatus & ENGINE_SIZE_STATUS_VALID.Mask) != 0) {
    SizeKb = ENGINE_SIZE_STATUS_KIB.Get(LegacyPciRead32(ENGINE_BASE + ENGINE_SIZE_STATUS));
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

  // The base in bytes takes bits 31..0; its bits 35..32 (MiB bits 15..12) go to the
  // control register before the region is marked in place.
  LegacyPciWrite32(ENGINE_BASE + ENGINE_UMA_BASE, UmaBaseMb << 20);
  LegacyPciOr32(ENGINE_BASE + ENGINE_UMA_CONTROL, ENGINE_UMA_CONTROL_BASE_HIGH.Place(UmaBaseMb >> 12));
  LegacyPciWrite32(ENGINE_BASE + ENGINE_UMA_SIZE, UmaSizeMb << 20);
  LegacyPciOr32(ENGINE_BASE + ENGINE_UMA_CONTROL, ENGINE_UMA_CONTROL_IN_PLACE.Mask);

  uint32_t Answer = LegacyPciRead32(ENGINE_BASE + ENGINE_ENGINE_TO_HOST);
  // Bit 28 of the message is always set; InitStatus also reaches bits 31..24 and 3..0.
  uint32_t Message = ENGINE_HOST_TO_ENGINE_MESSAGE.Place(InitStatus) | ENGINE_HOST_TO_ENGINE_INIT_DONE |
                     ENGINE_HOST_TO_ENGINE_STATUS.Place(InitStatus);
  LegacyPciOr32(ENGINE_BASE + ENGINE_HOST_TO_ENGINE, Message);
  Stall(PeiServices, StallPpi, kFirstStallMicroseconds);

  if ((LegacyPciRead32(ENGINE_BASE + ENGINE_SIZE_STATUS) & ENGINE_SIZE_STATUS_FAILURE.Mask) != 0) {
    return EFI_UNSUPPORTED;
  }
  for (uint32_t Wait = 0; (Answer & ENGINE_ENGINE_TO_HOST_ANSWERED.Mask) == 0; Wait++) {
    if (Wait == kAnswerWaits) {
      return EFI_UNSUPPORTED;
    }
    Stall(PeiServices, StallPpi, kAnswerStallMicroseconds);
    Answer = LegacyPciRead32(ENGINE_BASE + ENGINE_ENGINE_TO_HOST);
  }
  uint8_t Action = static_cast<uint8_t>(ENGINE_ENGINE_TO_HOST_ACTION.Get(Answer));
  return PerformEngineAction(PeiServices, Action);
}

// Actions 1, 2 and 6 reset the platform (CPU, full and global reset) and do not
// return; every other action is nothing to do.
EFI_STATUS EFIAPI PerformEngineAction(const EFI_PEI_SERVICES**, uint8_t Action) {
  if (Action != kActionCpuReset && Action != kActionFullReset && Action != kActionGlobalReset) {
    return EFI_SUCCESS;
  }
  // The bits that choose and start a reset are replaced; the others are kept.
  uint8_t Reset = IoRead8(RESET_CONTROL) & static_cast<uint8_t>(~RESET_CONTROL_KIND);
  if (Action == kActionCpuReset) {
    Reset |= RESET_CONTROL_SYSTEM_RESET.Mask | RESET_CONTROL_RESET_CPU.Mask;
  } else {
    if (Action == kActionGlobalReset) {
      // The base-address register keeps its enable in bit 1 and another flag in bit 0;
      // both are cleared to give the block's base.
      uint16_t Port = static_cast<uint16_t>(
          (LegacyPciRead32(LPC_BASE + LPC_SECOND_IO_BAR) & ~LPC_SECOND_IO_BAR_FLAGS.Mask) + IO500_RESET_CONTROL_60);
      IoOr32(Port, IO500_RESET_CONTROL_60_GLOBAL_RESET.Mask);
    }
    Reset |= RESET_CONTROL_FULL_RESET.Mask | RESET_CONTROL_SYSTEM_RESET.Mask | RESET_CONTROL_RESET_CPU.Mask;
  }
  IoWrite8(RESET_CONTROL, Reset);
  HaltForever();
}
