// The SoC's I2C host controllers and the buses behind them: the six functions of PCI
// device 24 (function b + 1 drives bus b), the devices the board puts on the buses, and
// bits 25..29 of the power-management block's function-disable word, which hide
// functions 1..5.
//
// A controller function's registers are in I2cRegisters.h, the wire of its bus in
// I2cWire.h, the faults in front of both in I2cFaults.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "board/Board.h"
#include "bus/RegisterBlock.h"
#include "devices/I2cDevice.h"
#include "devices/I2cRegisters.h"

namespace sim {

class I2cControllers {
 public:
  // `pmc` is the power-management controller, whose function-disable register hides
  // controllers.
  I2cControllers(Context& context, const Board& board, RegisterBlock& pmc);
  ~I2cControllers();
  I2cControllers(const I2cControllers&) = delete;
  I2cControllers& operator=(const I2cControllers&) = delete;

  I2cController& bus(uint8_t bus) { return *functions_.at(bus + 1u); }

  // Puts a model on a bus at a 7-bit address; the board's faults for that address
  // apply to it. The model must live as long as the context.
  I2cTarget& attach(uint8_t bus, uint8_t address, I2cDevice& device);
  I2cTarget& target(uint8_t bus, uint8_t address);
  // A plain register device of the board.
  I2cRegisterDevice& registerDevice(uint8_t bus, uint8_t address);
  // Runs every bus up to the current virtual time.
  void sync();
  void powerLost(const char* outcome);

  struct TargetBytes {
    uint8_t bus;
    uint8_t address;
    uint32_t bytes;
  };
  // Every device on the buses and the bytes addressed to it up to now.
  std::vector<TargetBytes> targetBytes();

 private:
  void applyFunctionDisable(uint32_t value);

  std::vector<std::unique_ptr<I2cController>> functions_;
  std::map<std::pair<uint8_t, uint8_t>, std::unique_ptr<I2cRegisterDevice>> devices_;
};

}  // namespace sim
