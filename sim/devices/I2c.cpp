/*
 * Builds the six controller functions, hands each the board's faults for its bus and attaches the
 * board's register devices. Controllers sit in functions_ at bus + 1, so function 0 is reached by
 * sync() and powerLost() but not by bus(). Visibility follows the function-disable word, first
 * from the board and then from each write to the power-management block. The devices are owned
 * here, while the controllers hold references to them.
 */
#include "devices/I2c.h"

#include "base/Text.h"
#include "context/Context.h"
#include "devices/Chipset.h"

namespace sim {

namespace {
constexpr uint32_t kFunctionDisableBus0Bit = 25;
}  // namespace

// Faults go into the controllers before any device is attached, because attaching a device is what
// claims the faults for its address. A fault or device on a bus that does not exist ends in a
// BenchError.
I2cControllers::I2cControllers(Context& context, const Board& board, RegisterBlock& pmc) {
  for (const I2cBoardFault& fault : board.i2c.faults) {
    if (fault.bus >= kI2cBusCount) {
      throw BenchError("board: I2C fault on bus " + std::to_string(fault.bus) + ", which does not exist");
    }
  }
  for (uint8_t fn = 0; fn < kI2cFunctionCount; fn++) {
    std::vector<I2cBoardFault> faults;
    for (const I2cBoardFault& fault : board.i2c.faults) {
      // No fault matches function 0, since bus 0 already gives 1.
      if (fault.bus + 1u == fn) {
        faults.push_back(fault);
      }
    }
    functions_.push_back(std::make_unique<I2cController>(context, fn, board.i2c.functions[fn], std::move(faults)));
  }
  for (const I2cBoardDevice& described : board.i2c.devices) {
    if (described.bus >= kI2cBusCount || described.address > i2c::kTargetAddress7Bits) {
      throw BenchError("board: I2C device " + described.name + " is not on a bus 0..4 at a 7-bit address");
    }
    auto device = std::make_unique<I2cRegisterDevice>(described);
    // The device lives on the heap, so moving its pointer into the map afterwards leaves the
    // attached reference valid.
    attach(described.bus, described.address, *device);
    devices_[{described.bus, described.address}] = std::move(device);
  }
  // The board's starting value arrives without a register write, so it is applied by hand.
  applyFunctionDisable(board.functionDisable);
  pmc.onWrite(kFunctionDisable, [this](const RegisterWrite& w) { applyFunctionDisable(w.after); });
  context.onPowerLoss([this](const char* outcome) { powerLost(outcome); });
}

I2cControllers::~I2cControllers() = default;

// Bus b's function is visible unless its function-disable bit is set or the board
// fuses it off; function 0 has no bit.
void I2cControllers::applyFunctionDisable(uint32_t value) {
  for (uint8_t bus = 0; bus < kI2cBusCount; bus++) {
    // A value of 0x04000000 has bit 26 set and hides bus 1, which is function 2.
    bool disabled = (value >> (kFunctionDisableBus0Bit + bus) & 1) != 0;
    I2cController& controller = this->bus(bus);
    // Clearing a disable bit cannot bring back a function the board lacks.
    controller.setVisible(controller.present() && !disabled);
  }
}

I2cTarget& I2cControllers::attach(uint8_t bus, uint8_t address, I2cDevice& device) {
  return this->bus(bus).attach(address, device);
}

I2cTarget& I2cControllers::target(uint8_t bus, uint8_t address) {
  I2cTarget* target = this->bus(bus).target(address);
  if (target == nullptr) {
    throw BenchError("no I2C device at bus " + std::to_string(bus) + " address " + lowerHex(address, 2));
  }
  return *target;
}

I2cRegisterDevice& I2cControllers::registerDevice(uint8_t bus, uint8_t address) {
  // Finds just the devices described by the board; a model added through attach() is reached with
  // target().
  auto at = devices_.find({bus, address});
  if (at == devices_.end()) {
    throw BenchError("no register device of the board at bus " + std::to_string(bus) + " address " +
                     lowerHex(address, 2));
  }
  return *at->second;
}

void I2cControllers::sync() {
  for (auto& controller : functions_) {
    controller->sync();
  }
}

void I2cControllers::powerLost(const char* outcome) {
  for (auto& controller : functions_) {
    controller->powerLost(outcome);
  }
}

std::vector<I2cControllers::TargetBytes> I2cControllers::targetBytes() {
  // Brings the buses up to date first, or bytes already due by now would be left out.
  sync();
  std::vector<TargetBytes> counts;
  for (uint8_t bus = 0; bus < kI2cBusCount; bus++) {
    for (const auto& [address, target] : this->bus(bus).targets()) {
      counts.push_back({bus, address, target.bytes()});
    }
  }
  return counts;
}

}  // namespace sim
