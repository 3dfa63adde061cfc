// The charging gate: charging-source detection on the type-5 PMIC, whose charger is
// built in, and the fixed settings of the separate charger on the other boards.

#include "Delay.h"
#include "I2c.h"
#include "pi/Guids.h"
#include "pi/Ppis.h"
#include "pmic/PmicAccess.h"
#include "regs/Charger.h"
#include "regs/Pmic5.h"

namespace {

constexpr uint32_t kDetectionWaits = 100;
constexpr uint32_t kDetectionWaitMicroseconds = 10000;

struct CHARGER_SETTING {
  uint8_t Register;
  uint8_t Value;
};

const CHARGER_SETTING kChargerSettings[] = {
    {CHARGER_REG_00, 0x37}, {CHARGER_REG_02, 0x80}, {CHARGER_REG_03, 0x11}, {CHARGER_REG_05, 0x8C}};

void Wait(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* Stall, uint32_t Microseconds) {
  if (Stall != nullptr) {
    Stall->Stall(PeiServices, Stall, Microseconds);
  } else {
    DelayMicroseconds(Microseconds);
  }
}

// A register read and written back through the PMIC operations, with a read after the
// write whose value is not used.
void SetChargeRegister(uint8_t Register, uint8_t Value) {
  PmicReadRegister(Register);
  PmicWriteRegister(Register, Value);
  PmicReadRegister(Register);
}

}  // namespace

// Asks the type-5 PMIC what is plugged into its charging input, starting a detection
// unless one is under way, and sets up charging for the sources that need it. Returns
// 1 when a source was detected, 0 otherwise; a PMIC that does not answer has none.
// DETECTION_CONTROL and DETECTION_RESULT are reached directly, without the bus
// semaphore. Without the stall service the waits use the delay service, with the same
// timing.
uint8_t DetectChargingSource(const EFI_PEI_SERVICES** PeiServices) {
  void* Ppi = nullptr;
  (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiStallPpiGuid, 0, nullptr, &Ppi);
  auto* Stall = static_cast<const EFI_PEI_STALL_PPI*>(Ppi);

  uint8_t Control = 0;
  if (EFI_ERROR(I2cReadByte(kPmicI2cBus, PMIC5_I2C_ADDRESS, PMIC5_DETECTION_CONTROL, &Control))) {
    return 0;
  }
  if ((Control & PMIC5_DETECTION_CONTROL_START.Mask) == 0) {
    uint8_t Start = PMIC5_DETECTION_CONTROL_START.Mask;
    I2cWriteByte(kPmicI2cBus, PMIC5_I2C_ADDRESS, PMIC5_DETECTION_CONTROL, &Start);
    // Up to one second; the result is read whether or not the detection ended.
    for (uint32_t Waits = 0; Waits < kDetectionWaits; Waits++) {
      Wait(PeiServices, Stall, kDetectionWaitMicroseconds);
      I2cReadByte(kPmicI2cBus, PMIC5_I2C_ADDRESS, PMIC5_DETECTION_CONTROL, &Control);
      if ((Control & PMIC5_DETECTION_CONTROL_BUSY.Mask) == 0) {
        break;
      }
    }
  }

  uint8_t Result = 0;
  if (EFI_ERROR(I2cReadByte(kPmicI2cBus, PMIC5_I2C_ADDRESS, PMIC5_DETECTION_RESULT, &Result))) {
    return 0;
  }
  // Source codes 1 to 5 are sources, 6 and 7 are not.
  uint8_t Source = Result & PMIC5_DETECTION_RESULT_SOURCE.Mask;
  if (Source == PMIC5_DETECTION_RESULT_SOURCE_NONE || Source == PMIC5_DETECTION_RESULT_SOURCE_INVALID_6 ||
      Source == PMIC5_DETECTION_RESULT_SOURCE_INVALID_7) {
    return 0;
  }
  if (Source == PMIC5_DETECTION_RESULT_SOURCE_HIGH_CURRENT_2 ||
      Source == PMIC5_DETECTION_RESULT_SOURCE_HIGH_CURRENT_3) {
    SetChargeRegister(PMIC5_CHARGE_VOLTAGE, 0xC8);
    SetChargeRegister(PMIC5_CHARGE_LIMIT, 0x48);
    PmicWriteRegister(PMIC5_CHARGE_CURRENT, 0x32);
  } else {
    PmicReadRegister(PMIC5_CHARGE_VOLTAGE);
  }
  return 1;
}

// Four fixed settings of the charger at 0x6B on bus 0, each register read first. A
// charger that does not answer is not noticed. Always EFI_SUCCESS.
EFI_STATUS ProgramExternalCharger() {
  for (const CHARGER_SETTING& Setting : kChargerSettings) {
    uint8_t Unused = 0;
    I2cReadByte(CHARGER_I2C_BUS, CHARGER_I2C_ADDRESS, Setting.Register, &Unused);
    I2cWriteByte(CHARGER_I2C_BUS, CHARGER_I2C_ADDRESS, Setting.Register, &Setting.Value);
  }
  return EFI_SUCCESS;
}
