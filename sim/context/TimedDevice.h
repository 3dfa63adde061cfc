// The face of a device model that has events of its own in virtual time.
#pragma once

#include <cstdint>

namespace sim {

constexpr uint64_t kNoEvent = UINT64_MAX;

// A device that acts on its own as time passes (an I2C bus moving its bits). The
// context brings it up to each moment an event of it is due, before the clock passes
// that moment in anything that is recorded.
class TimedDevice {
 public:
  // When its next event is due; kNoEvent while it has none.
  virtual uint64_t nextEventNs() const = 0;
  // Applies its events due at or before t, in time order.
  virtual void runUntil(uint64_t t) = 0;

 protected:
  ~TimedDevice() = default;
};

}  // namespace sim
