// The fault layer of an I2C bus: the board's faults in front of the devices, the
// controller and the wire. Each falls through to the model while unused.
//
// A device's faults count the bytes addressed to it, from 1 (see I2cBoardFault): from
// its Nth byte it stops acknowledging, or holds SCL low so that the byte never ends.
// The controller's fault keeps its enable status at its power-on value. The other
// master is the one inside the SoC that shares bus 4: while it holds the bus, the host's
// controller on the wire is a collision, which the wire reports as a bench error.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "board/I2cBoard.h"
#include "devices/I2cDevice.h"

namespace sim {

class I2cWire;

// A device as the bus sees it: the fault layer in front of the model, and the
// device's register pointer.
class I2cTarget {
 public:
  I2cTarget(I2cWire& wire, I2cDevice& device) : wire_(wire), device_(device) {}

  I2cDevice& device() { return device_; }

  // From now (the bus is first brought up to the current time), or from the device's
  // Nth acknowledged byte (see I2cBoardFault), the device acknowledges nothing more.
  void stopAcknowledging(std::optional<uint32_t> fromByte = std::nullopt);
  // From now, or from its Nth byte, the device holds SCL low: that byte never ends.
  void holdClockLow(std::optional<uint32_t> fromByte = std::nullopt);
  void apply(const I2cBoardFault& fault);

  // The bus side: one byte addressed to the device, counted and answered.
  enum class Response { Acknowledge, NoAcknowledge, HoldClock };
  Response respond();
  uint8_t pointer() const { return pointer_; }
  void setPointer(uint8_t reg) { pointer_ = reg; }
  // The bytes addressed to the device so far, as the faults count them.
  uint32_t bytes() const { return bytes_; }

 private:
  uint32_t fromNow();

  I2cWire& wire_;
  I2cDevice& device_;
  uint32_t bytes_ = 0;
  uint8_t pointer_ = 0;
  std::optional<uint32_t> stopAcknowledgingFrom_;
  std::optional<uint32_t> holdClockFrom_;
};

// The board's faults on one bus that are not yet a device's, and those of its
// controller and its other master.
class I2cBusFaults {
 public:
  I2cBusFaults(const I2cFunctionState& state, std::vector<I2cBoardFault> deviceFaults);

  // Puts the board's faults for `address` in front of the device attached there.
  void attach(uint8_t address, I2cTarget& target);
  // The board put a fault on `address` and no device was attached there.
  bool waitsForDevice(uint16_t address) const;

  // Under the board's fault, the enable status's power-on value; nothing without it.
  std::optional<uint32_t> stuckEnableStatus() const;

  void otherMasterTakes(uint64_t untilNs) { otherMasterUntilNs_ = untilNs; }
  bool otherMasterHolds(uint64_t t) const { return t < otherMasterUntilNs_; }
  uint64_t otherMasterUntil() const { return otherMasterUntilNs_; }

 private:
  std::vector<I2cBoardFault> unattached_;
  bool enableStatusStuck_;
  bool poweredOnEnabled_;
  uint64_t otherMasterUntilNs_ = 0;
};

}  // namespace sim
