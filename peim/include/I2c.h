// The polled driver of the I2C host controllers: one 8-bit register of a device on
// bus 0 to 4 per call.
#pragma once

#include "pi/PiTypes.h"

EFI_STATUS I2cReadByte(uint8_t Bus, uint8_t Address, uint8_t Register, uint8_t* Value);
EFI_STATUS I2cWriteByte(uint8_t Bus, uint8_t Address, uint8_t Register, const uint8_t* Value);
// Returns once the bytes queued on the bus have been sent (or, if they are
// not within 100 ms, EFI_DEVICE_ERROR).
EFI_STATUS I2cWaitForIdle(uint8_t Bus);
