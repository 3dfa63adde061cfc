/*
 * Answers I2C register reads and writes from a block of one-byte registers at offsets 0x00 to
 * 0xFF, ignoring the time of the access.
 */
#include "devices/I2cDevice.h"

namespace sim {

namespace {
constexpr uint32_t kRegisterSpaceSize = 0x100;  // an 8-bit register pointer
}  // namespace

// name_ is declared before registers_, so it copies the string before the move takes it; swapping
// the members would break this.
I2cRegisterDevice::I2cRegisterDevice(std::string name) : name_(name), registers_(std::move(name), kRegisterSpaceSize) {}

I2cRegisterDevice::I2cRegisterDevice(const I2cBoardDevice& device) : I2cRegisterDevice(device.name) {
  for (const I2cBoardRegister& reg : device.registers) {
    registerNames_.push_back(reg.name);
    registers_.add({reg.offset, 1, registerNames_.back().c_str(), reg.reset, reg.writable});
  }
}

std::optional<uint8_t> I2cRegisterDevice::readRegister(uint8_t reg, uint64_t, AccessNote& note) {
  std::optional<uint32_t> value = registers_.read(reg, 1, note);
  return value ? std::optional<uint8_t>(static_cast<uint8_t>(*value)) : std::nullopt;
}

bool I2cRegisterDevice::writeRegister(uint8_t reg, uint8_t value, uint64_t, AccessNote& note) {
  return registers_.write(reg, 1, value, note);
}

}  // namespace sim
