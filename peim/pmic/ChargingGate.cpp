// The charging gate: charging-source detection on the type-5 PMIC, whose charger is
// built in, and the fixed settings of the separate charger on the other boards.

#include "Delay.h"
#include "I2c.h"
#include "pi/Guids.h"
#include "pi/Ppis.h"
#include "pmic/PmicAccess.h"

namespace {

constexpr uint8_t kPmicAddress = 0x34;
constexpr uint8_t kDetectionControl = 0x2C;  // bit 0 starts, bit 2 set while detecting
constexpr uint8_t kDetectionResult = 0x2F;   // bits 7..5 the source code
constexpr uint8_t kChargeCurrent = 0x30;
constexpr uint8_t kChargeVoltage = 0x33;
constexpr uint8_t kChargeLimit = 0x35;

constexpr uint8_t kDetectionStart = 0x01;
constexpr uint8_t kDetectionBusy = 0x04;
constexpr uint32_t kDetectionWaits = 100;
constexpr uint32_t kDetectionWaitMicroseconds = 10000;

// Source codes in bits 7..5 of the result: 1 to 5 are sources, 6 and 7 are not.
constexpr uint8_t kSourceMask = 0xE0;
constexpr uint8_t kSourceNone = 0x00;
constexpr uint8_t kSourceHighCurrentA = 0x40;
constexpr uint8_t kSourceHighCurrentB = 0x60;
constexpr uint8_t kSourceInvalidA = 0xC0;
constexpr uint8_t kSourceInvalidB = 0xE0;

constexpr uint8_t kChargerBus = 0;
constexpr uint8_t kChargerAddress = 0x6B;

struct CHARGER_SETTING {
  uint8_t Register;
  uint8_t Value;
};

const CHARGER_SETTING kChargerSettings[] = {{0x00, 0x37}, {0x02, 0x80}, {0x03, 0x11}, {0x05, 0x8C}};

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
// Registers 0x2C and 0x2F are reached directly, without the bus semaphore. Without
// the stall service the waits use the delay service, with the same timing.
uint8_t DetectChargingSource(const EFI_PEI_SERVICES** PeiServices) {
  void* Ppi = nullptr;
  (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiStallPpiGuid, 0, nullptr, &Ppi);
  auto* Stall = static_cast<const EFI_PEI_STALL_PPI*>(Ppi);

  uint8_t Control = 0;
  if (EFI_ERROR(I2cReadByte(kPmicI2cBus, kPmicAddress, kDetectionControl, &Control))) {
    return 0;
  }
  if ((Control & kDetectionStart) == 0) {
    uint8_t Start = kDetectionStart;
    I2cWriteByte(kPmicI2cBus, kPmicAddress, kDetectionControl, &Start);
    // Up to one second; the result is read whether or not the detection ended.
    for (uint32_t Waits = 0; Waits < kDetectionWaits; Waits++) {
      Wait(PeiServices, Stall, kDetectionWaitMicroseconds);
      I2cReadByte(kPmicI2cBus, kPmicAddress, kDetectionControl, &Control);
      if ((Control & kDetectionBusy) == 0) {
        break;
      }
    }
  }

  uint8_t Result = 0;
  if (EFI_ERROR(I2cReadByte(kPmicI2cBus, kPmicAddress, kDetectionResult, &Result))) {
    return 0;
  }
  uint8_t Source = Result & kSourceMask;
  if (Source == kSourceNone || Source == kSourceInvalidA || Source == kSourceInvalidB) {
    return 0;
  }
  if (Source == kSourceHighCurrentA || Source == kSourceHighCurrentB) {
    SetChargeRegister(kChargeVoltage, 0xC8);
    SetChargeRegister(kChargeLimit, 0x48);
    PmicWriteRegister(kChargeCurrent, 0x32);
  } else {
    PmicReadRegister(kChargeVoltage);
  }
  return 1;
}

// Four fixed settings of the charger at 0x6B on bus 0, each register read first. A
// charger that does not answer is not noticed. Always EFI_SUCCESS.
EFI_STATUS ProgramExternalCharger() {
  for (const CHARGER_SETTING& Setting : kChargerSettings) {
    uint8_t Unused = 0;
    I2cReadByte(kChargerBus, kChargerAddress, Setting.Register, &Unused);
    I2cWriteByte(kChargerBus, kChargerAddress, Setting.Register, &Setting.Value);
  }
  return EFI_SUCCESS;
}
