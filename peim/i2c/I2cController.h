// The steps of the I2C driver below I2cReadByte and I2cWriteByte, in calling order.
// Each byte operation runs I2cInitialize twice, once per half.
#pragma once

#include "pi/PiTypes.h"

// One controller function of PCI device 24 and the memory it is given.
struct I2C_CONTROLLER_INFO {
  uint32_t Segment;  // always 0, not read
  uint32_t Bus;
  uint32_t Device;
  uint32_t Function;
  uint32_t Bar0;  // the controller's register block, 4 KiB aligned
  uint32_t Bar1;
};

// Makes the controller of I2C bus 0..4 visible and gives it its memory: clears its
// function-disable bit, programs its BARs and command register when memory decoding
// is off, and writes its two private registers. EFI_SUCCESS, also when the function
// is absent (nothing more is done then).
EFI_STATUS I2cEnableController(uint8_t Bus);

// Prepares the controller of a bus for a transfer to Address (7-bit up to 0x7F,
// 10-bit up to 0x3FF). A configured controller (BAR0 reads back as its table value)
// only gets the target address; any other is enabled and initialised in full.
// EFI_INVALID_PARAMETER for a bus above 4 or an address above 0x3FF (no register
// touched), EFI_DEVICE_ERROR when the controller stays busy, else EFI_SUCCESS.
EFI_STATUS I2cInitialize(uint8_t Bus, uint16_t Address);

// Queues one byte for the target, with a RESTART before it and/or a STOP after it.
// Returns once the byte is in the transmit FIFO, not once it is on the bus.
// EFI_DEVICE_ERROR on a latched transmit abort (which it clears) or when the FIFO
// stays full; EFI_INVALID_PARAMETER as I2cInitialize.
EFI_STATUS I2cSendByte(uint8_t Bus, uint8_t Address, const uint8_t* Byte, bool Restart, bool Stop);

// Issues one read command (RESTART, read, STOP) and stores the byte it brings in.
// The caller's byte is written only when a byte arrives. EFI_DEVICE_ERROR on a
// transmit abort (which it clears) or when no byte arrives; EFI_INVALID_PARAMETER as
// I2cInitialize.
EFI_STATUS I2cReceiveByte(uint8_t Bus, uint8_t Address, uint8_t* Byte);
