// The polled driver of the SoC's I2C host controllers, PCI functions 0:24.1..0:24.5
// for buses 0..4. No interrupts, no DMA, one register byte and one data byte per
// operation. The driver keeps no state: whether a controller is configured is read
// back from its BAR0 on every call.
//
//   read:  [S][addr+W][reg][Sr][addr+R][data][P]
//   write: [S][addr+W][reg][data][P]

#include "i2c/I2cController.h"

#include "Delay.h"
#include "I2c.h"
#include "hw/RegisterAccess.h"
#include "regs/I2cHost.h"
#include "regs/Lpc.h"
#include "regs/Pmc.h"

namespace {

// Bus b is served by entry b + 1; entry 0 (function 0) is not an I2C bus.
const I2C_CONTROLLER_INFO kI2cControllers[] = {
    {0, 0, 24, 0, 0xFE900000, 0xFE908000}, {0, 0, 24, 1, 0xFE910000, 0xFE918000}, {0, 0, 24, 2, 0xFE920000, 0xFE928000},
    {0, 0, 24, 3, 0xFE930000, 0xFE938000}, {0, 0, 24, 4, 0xFE940000, 0xFE948000}, {0, 0, 24, 5, 0xFE950000, 0xFE958000},
};

constexpr uint8_t kI2cBusCount = 5;

// SCL high and low periods in controller clock cycles for 100 kHz and 400 kHz, and
// the SDA hold time after SCL falls.
constexpr uint16_t kStdClockHighCount = 532;
constexpr uint16_t kStdClockLowCount = 626;
constexpr uint16_t kFastClockHighCount = 80;
constexpr uint16_t kFastClockLowCount = 173;
constexpr uint32_t kSdaHoldCount = 50;
constexpr uint32_t kPrivate804Value = 3;
constexpr uint32_t kPrivate800Value = 0x80020003;

// Every wait of the driver gives up after 10,000 polls 10 us apart.
constexpr uint32_t kPollLimit = 10000;
constexpr uint32_t kPollIntervalUs = 10;
// Pause after a byte is queued.
constexpr uint32_t kQueuedByteSettleUs = 2;

const I2C_CONTROLLER_INFO& ControllerOf(uint8_t Bus) { return kI2cControllers[Bus + 1]; }

uint32_t ConfigSpaceOf(const I2C_CONTROLLER_INFO& Controller) {
  return PciAddress(Controller.Bus, Controller.Device, Controller.Function, 0);
}

// Waits for ENABLE_STATUS to show the wanted state, checking before each of at most
// 10,000 waits; a controller that never gets there is used anyway.
void WaitForEnableStatus(uint32_t Base, uint16_t Wanted) {
  for (uint32_t Waits = 0; Waits < kPollLimit; Waits++) {
    if ((MmioRead16(Base + I2C_ENABLE_STATUS) & I2C_ENABLE_STATUS_ENABLED.Mask) == Wanted) {
      return;
    }
    DelayMicroseconds(kPollIntervalUs);
  }
}

// A transmit abort (no acknowledge, lost arbitration) latches TX_ABORT in
// RAW_INTR_STATUS until CLEAR_TX_ABORT is read.
EFI_STATUS ClearTransmitAbort(uint32_t Base) {
  MmioRead16(Base + I2C_CLEAR_TX_ABORT);
  return EFI_DEVICE_ERROR;
}

}  // namespace

EFI_STATUS I2cEnableController(uint8_t Bus) {
  const I2C_CONTROLLER_INFO& Controller = ControllerOf(Bus);

  // The power-management block lies where LPC_PMC_BAR places it; its FUNC_DISABLE
  // word hides the controller while the bus's bit is set.
  uint32_t FunctionDisable = (PciRead32(LPC_BASE + LPC_PMC_BAR) & LPC_PMC_BAR_ADDRESS.Mask) + PMC_FUNC_DISABLE;
  uint32_t DisableBit = PMC_FUNC_DISABLE_I2C0.Mask << Bus;
  uint32_t Disabled = MmioRead32(FunctionDisable);
  if ((Disabled & DisableBit) != 0) {
    MmioWrite32(FunctionDisable, Disabled & ~DisableBit);
  }

  uint32_t Config = ConfigSpaceOf(Controller);
  if (PciRead32(Config + I2C_CFG_VID) == I2C_CFG_VID_ABSENT) {
    return EFI_SUCCESS;
  }
  // BARs placed by an earlier stage stay where they are.
  if ((PciRead32(Config + I2C_CFG_CMD) & I2C_CFG_CMD_MEMORY_SPACE.Mask) == 0) {
    PciWrite32(Config + I2C_CFG_BAR0, Controller.Bar0 & I2C_CFG_BAR_ADDRESS.Mask);
    PciWrite32(Config + I2C_CFG_BAR1, Controller.Bar1 & I2C_CFG_BAR_ADDRESS.Mask);
    PciWrite32(Config + I2C_CFG_CMD, I2C_CFG_CMD_MEMORY_SPACE.Mask | I2C_CFG_CMD_BUS_MASTER.Mask);
  }
  // The two private registers, 0x804 first; also when the BARs were left alone.
  MmioWrite32(Controller.Bar0 + I2C_PRIVATE_804, kPrivate804Value);
  MmioWrite32(Controller.Bar0 + I2C_PRIVATE_800, kPrivate800Value);
  return EFI_SUCCESS;
}

EFI_STATUS I2cInitialize(uint8_t Bus, uint16_t Address) {
  if (Address > I2C_TARGET_ADDRESS_ADDRESS.Mask || Bus >= kI2cBusCount) {
    return EFI_INVALID_PARAMETER;
  }
  const I2C_CONTROLLER_INFO& Controller = ControllerOf(Bus);
  uint32_t Base = Controller.Bar0;

  // Configured: the target register is the only thing to set. Written while the
  // controller runs, as 32 bits and without the 10-bit flag.
  if ((PciRead32(ConfigSpaceOf(Controller) + I2C_CFG_BAR0) & I2C_CFG_BAR_ADDRESS.Mask) == Base) {
    MmioWrite32(Base + I2C_TARGET_ADDRESS, Address);
    return EFI_SUCCESS;
  }

  I2cEnableController(Bus);

  // The controller is configured switched off, and switched off only once the bus
  // is idle.
  uint32_t Waits = 0;
  while ((MmioRead32(Base + I2C_STATUS) & I2C_STATUS_MASTER_ACTIVITY.Mask) != 0) {
    DelayMicroseconds(kPollIntervalUs);
    if (++Waits == kPollLimit) {
      return EFI_DEVICE_ERROR;
    }
  }
  MmioWrite16(Base + I2C_ENABLE, 0);
  WaitForEnableStatus(Base, 0);

  MmioWrite16(Base + I2C_STD_CLOCK_HIGH, kStdClockHighCount);
  MmioWrite16(Base + I2C_STD_CLOCK_LOW, kStdClockLowCount);
  MmioWrite16(Base + I2C_FAST_CLOCK_HIGH, kFastClockHighCount);
  MmioWrite16(Base + I2C_FAST_CLOCK_LOW, kFastClockLowCount);
  MmioWrite32(Base + I2C_SDA_HOLD, kSdaHoldCount);
  MmioWrite16(Base + I2C_INTR_MASK, 0);
  MmioWrite16(Base + I2C_TARGET_ADDRESS,
              Address <= I2C_TARGET_ADDRESS_7BIT_MAX
                  ? Address
                  : static_cast<uint16_t>(I2C_TARGET_ADDRESS_ADDRESS.Place(Address) | I2C_TARGET_ADDRESS_10BIT.Mask));
  MmioWrite16(Base + I2C_RX_THRESHOLD, 0);
  MmioWrite16(Base + I2C_TX_THRESHOLD, 0);
  // Master at 400 kHz, restarts allowed, the slave side off.
  MmioWrite16(Base + I2C_CONTROL, I2C_CONTROL_MASTER_MODE.Mask | I2C_CONTROL_SPEED_FAST |
                                      I2C_CONTROL_RESTART_ENABLE.Mask | I2C_CONTROL_SLAVE_DISABLE.Mask);

  MmioWrite16(Base + I2C_ENABLE, I2C_ENABLE_ENABLE.Mask);
  WaitForEnableStatus(Base, I2C_ENABLE_STATUS_ENABLED.Mask);
  // An abort left from before this initialisation must not fail the first transfer.
  MmioRead16(Base + I2C_CLEAR_TX_ABORT);
  return EFI_SUCCESS;
}

EFI_STATUS I2cSendByte(uint8_t Bus, uint8_t Address, const uint8_t* Byte, bool Restart, bool Stop) {
  // Only a bad argument stops here: a controller that stayed busy is still tried,
  // and a dead one (its block reads all ones) shows up as an abort below.
  if (I2cInitialize(Bus, Address) == EFI_INVALID_PARAMETER) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t Base = ControllerOf(Bus).Bar0;
  uint16_t Command = static_cast<uint16_t>(*Byte | (Restart ? I2C_DATA_COMMAND_RESTART.Mask : 0) |
                                           (Stop ? I2C_DATA_COMMAND_STOP.Mask : 0));

  // The first poll comes at once, so a FIFO with room costs no delay; a poll that
  // finds it full is repeated after 10 us, at most 10,000 times, which bounds this
  // wait in time like the driver's other waits.
  for (uint32_t Polls = 0;;) {
    uint16_t Status = MmioRead16(Base + I2C_STATUS);
    uint16_t RawStatus = MmioRead16(Base + I2C_RAW_INTR_STATUS);
    if ((RawStatus & I2C_RAW_INTR_STATUS_TX_ABORT.Mask) != 0) {
      return ClearTransmitAbort(Base);
    }
    if ((Status & I2C_STATUS_TX_FIFO_NOT_FULL.Mask) != 0) {
      MmioWrite16(Base + I2C_DATA_COMMAND, Command);
      DelayMicroseconds(kQueuedByteSettleUs);
      return EFI_SUCCESS;
    }
    if (++Polls == kPollLimit) {
      return EFI_DEVICE_ERROR;
    }
    DelayMicroseconds(kPollIntervalUs);
  }
}

EFI_STATUS I2cReceiveByte(uint8_t Bus, uint8_t Address, uint8_t* Byte) {
  if (I2cInitialize(Bus, Address) == EFI_INVALID_PARAMETER) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t Base = ControllerOf(Bus).Bar0;

  // An abort of the register byte queued before is caught here too, whether or not
  // the read command went out already. Each pass that ends without the byte waits
  // 10 us once (for room to issue the read command, or for the byte once it is
  // issued), at most 10,000 times.
  bool Issued = false;
  bool Received = false;
  for (uint32_t Polls = 0;;) {
    if ((MmioRead16(Base + I2C_RAW_INTR_STATUS) & I2C_RAW_INTR_STATUS_TX_ABORT.Mask) != 0) {
      return ClearTransmitAbort(Base);
    }
    uint16_t Status = MmioRead16(Base + I2C_STATUS);
    if ((Status & I2C_STATUS_RX_FIFO_NOT_EMPTY.Mask) != 0) {
      *Byte = static_cast<uint8_t>(I2C_DATA_COMMAND_DATA.Get(MmioRead16(Base + I2C_DATA_COMMAND)));
      Received = true;
    }
    if (!Issued) {
      if ((Status & I2C_STATUS_TX_FIFO_NOT_FULL.Mask) != 0) {
        MmioWrite16(Base + I2C_DATA_COMMAND,
                    I2C_DATA_COMMAND_RESTART.Mask | I2C_DATA_COMMAND_STOP.Mask | I2C_DATA_COMMAND_READ.Mask);
        Issued = true;
      } else {
        DelayMicroseconds(kPollIntervalUs);
      }
    }
    if (Issued && Received) {
      return EFI_SUCCESS;
    }
    if (++Polls == kPollLimit) {
      return EFI_DEVICE_ERROR;
    }
    if (Issued) {
      DelayMicroseconds(kPollIntervalUs);
    }
  }
}

// Reads one register: the register byte opens the transfer, the read command turns
// it round with a RESTART and ends it with a STOP.
EFI_STATUS I2cReadByte(uint8_t Bus, uint8_t Address, uint8_t Register, uint8_t* Value) {
  EFI_STATUS Status = I2cSendByte(Bus, Address, &Register, true, false);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return I2cReceiveByte(Bus, Address, Value);
}

// Writes one register: the register byte, then the value with a STOP. EFI_SUCCESS
// means both bytes were queued; a missing acknowledge of the value byte is seen by
// the next transfer on the bus.
EFI_STATUS I2cWriteByte(uint8_t Bus, uint8_t Address, uint8_t Register, const uint8_t* Value) {
  EFI_STATUS Status = I2cSendByte(Bus, Address, &Register, true, false);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return I2cSendByte(Bus, Address, Value, false, true);
}

// Waits until every queued byte has left the controller and the STOP is on the bus:
// the transmit FIFO empty and no master activity. A write just before the board
// powers off or resets would otherwise be cut off in the FIFO. EFI_DEVICE_ERROR after
// 10,000 polls 10 us apart.
EFI_STATUS I2cWaitForIdle(uint8_t Bus) {
  if (Bus >= kI2cBusCount) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t Base = ControllerOf(Bus).Bar0;
  for (uint32_t Polls = 0;;) {
    uint32_t Status = MmioRead32(Base + I2C_STATUS);
    if ((Status & (I2C_STATUS_TX_FIFO_EMPTY.Mask | I2C_STATUS_MASTER_ACTIVITY.Mask)) == I2C_STATUS_TX_FIFO_EMPTY.Mask) {
      return EFI_SUCCESS;
    }
    if (++Polls == kPollLimit) {
      return EFI_DEVICE_ERROR;
    }
    DelayMicroseconds(kPollIntervalUs);
  }
}
