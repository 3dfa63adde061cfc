/*
 * Decides how a device answers each byte and keeps the board's faults until their devices arrive.
 * I2cBusFaults holds faults by address and moves them into an I2cTarget on attach; from then on
 * respond() compares the target's byte count with the fault thresholds.
 */
#include "devices/I2cFaults.h"

#include <algorithm>

#include "devices/I2cWire.h"

namespace sim {

// The next byte after those the bus has carried up to now.
uint32_t I2cTarget::fromNow() {
  // Without this sync, bytes already due would be counted later and meet the fault too early.
  wire_.sync();
  return bytes_ + 1;
}

void I2cTarget::stopAcknowledging(std::optional<uint32_t> fromByte) {
  stopAcknowledgingFrom_ = fromByte ? *fromByte : fromNow();
}

void I2cTarget::holdClockLow(std::optional<uint32_t> fromByte) { holdClockFrom_ = fromByte ? *fromByte : fromNow(); }

void I2cTarget::apply(const I2cBoardFault& fault) {
  // An unset field must be skipped, because passing it on would mean "from now".
  if (fault.stopAcknowledgingFrom) {
    stopAcknowledging(fault.stopAcknowledgingFrom);
  }
  if (fault.holdClockFrom) {
    holdClockLow(fault.holdClockFrom);
  }
}

// A held clock wins over a missing acknowledge: the byte never gets to its ninth bit.
I2cTarget::Response I2cTarget::respond() {
  // Counting comes first, so a threshold of 3 lets bytes 1 and 2 through and hits the third.
  bytes_++;
  if (holdClockFrom_ && bytes_ >= *holdClockFrom_) {
    return Response::HoldClock;
  }
  if (stopAcknowledgingFrom_ && bytes_ >= *stopAcknowledgingFrom_) {
    return Response::NoAcknowledge;
  }
  return Response::Acknowledge;
}

I2cBusFaults::I2cBusFaults(const I2cFunctionState& state, std::vector<I2cBoardFault> deviceFaults)
    : unattached_(std::move(deviceFaults)),
      enableStatusStuck_(state.enableStatusStuck),
      poweredOnEnabled_(state.enabled) {}

void I2cBusFaults::attach(uint8_t address, I2cTarget& target) {
  std::erase_if(unattached_, [&](const I2cBoardFault& fault) {
    if (fault.address != address) {
      return false;
    }
    target.apply(fault);
    // Returning true drops the fault from the list, so waitsForDevice() no longer reports this
    // address.
    return true;
  });
}

bool I2cBusFaults::waitsForDevice(uint16_t address) const {
  return std::any_of(unattached_.begin(), unattached_.end(),
                     [&](const I2cBoardFault& fault) { return fault.address == address; });
}

std::optional<uint32_t> I2cBusFaults::stuckEnableStatus() const {
  if (!enableStatusStuck_) {
    return std::nullopt;
  }
  return poweredOnEnabled_ ? 1u : 0u;
}

}  // namespace sim
