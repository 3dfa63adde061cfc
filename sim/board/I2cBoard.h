// What a board has on its I2C buses: the state in which a boot finds the six
// controller functions of PCI device 24 (bus b is function b + 1; function 0 is not
// an I2C bus), the plain register devices on the buses, and the faults the bench
// puts in front of devices.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

constexpr uint8_t kI2cFunctionCount = 6;
constexpr uint8_t kI2cBusCount = 5;

// One controller function 0:24.f as the earlier boot stage left it. The function-disable
// bits are Board::functionDisable.
struct I2cFunctionState {
  bool present = true;   // false: fused off, absent whatever the function-disable bit says
  uint16_t command = 0;  // bit 1, memory space enable: the register block decodes at bar0
  uint32_t bar0 = 0;
  uint32_t bar1 = 0;
  bool enabled = false;  // the controller runs as master at fast speed (control 0x65)
  // Fault: the enable status keeps showing the power-on state whatever the enable bit.
  bool enableStatusStuck = false;
};

struct I2cBoardRegister {
  uint8_t offset;
  std::string name;
  uint8_t reset = 0;
  uint8_t writable = 0xFF;  // bits a write stores
};

// A device that is nothing but registers behind the register pointer.
struct I2cBoardDevice {
  uint8_t bus;
  uint8_t address;  // 7-bit
  std::string name;
  std::vector<I2cBoardRegister> registers;
};

// A fault in front of the device at a bus address, whatever model it is. Both count
// the bytes the device acknowledges, from 1: each address byte, register byte and
// written data byte addressed to it (a register write is three, a register read is
// address+W, register, address+R).
struct I2cBoardFault {
  uint8_t bus;
  uint8_t address;
  std::optional<uint32_t> stopAcknowledgingFrom;  // from this byte on, no acknowledge
  std::optional<uint32_t> holdClockFrom;          // this byte never ends: SCL held low
};

struct I2cBoard {
  std::array<I2cFunctionState, kI2cFunctionCount> functions{};
  std::vector<I2cBoardDevice> devices;
  std::vector<I2cBoardFault> faults;
};

}  // namespace sim
