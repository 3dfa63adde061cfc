// A device on an I2C bus as its models see it: registers behind the usual register
// pointer. The bus runs the protocol: the first byte written after [addr+W] sets the
// pointer, each further written byte writes the register at the pointer, a read
// returns it, and every data byte moves the pointer on by one. A model only answers
// register reads and writes; acknowledging, and the faults that withhold it, are the
// bus's (I2cTarget).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "board/I2cBoard.h"
#include "bus/Decoder.h"
#include "bus/RegisterBlock.h"

namespace sim {

class I2cDevice {
 public:
  virtual ~I2cDevice() = default;

  virtual const char* name() const = 0;
  // The register's content as its byte goes out on the bus at timeNs, or nothing
  // when the device has no such register (the bench reports it as undecoded). The
  // note names the register for the trace.
  virtual std::optional<uint8_t> readRegister(uint8_t reg, uint64_t timeNs, AccessNote& note) = 0;
  // False when the device has no such register.
  virtual bool writeRegister(uint8_t reg, uint8_t value, uint64_t timeNs, AccessNote& note) = 0;
};

// A device made of byte registers, each declared with its reset value and access kind
// (RegisterSpec with width 1; write-one-to-clear and clear-on-read bits, write effects
// and computed registers all work). Models with behaviour add theirs on registers().
class I2cRegisterDevice : public I2cDevice {
 public:
  explicit I2cRegisterDevice(std::string name);
  explicit I2cRegisterDevice(const I2cBoardDevice& device);

  const char* name() const override { return name_.c_str(); }
  std::optional<uint8_t> readRegister(uint8_t reg, uint64_t timeNs, AccessNote& note) override;
  bool writeRegister(uint8_t reg, uint8_t value, uint64_t timeNs, AccessNote& note) override;

  RegisterBlock& registers() { return registers_; }

 private:
  std::string name_;
  std::deque<std::string> registerNames_;  // the board's register names, kept where they do not move
  RegisterBlock registers_;
};

}  // namespace sim
