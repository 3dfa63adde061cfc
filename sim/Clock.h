// Virtual time. Every primitive costs a fixed amount; the counters the module reads
// (TSC, ACPI PM timer) are derived from the clock.
#pragma once

#include <cstdint>

namespace sim {

// What one access costs on the simulated machine, in nanoseconds.
namespace cost {
constexpr uint64_t kMmio = 120;
constexpr uint64_t kIoPort = 600;
constexpr uint64_t kMsr = 80;
constexpr uint64_t kControlRegister = 40;
constexpr uint64_t kCpuid = 100;
constexpr uint64_t kTsc = 20;
constexpr uint64_t kPause = 100;
constexpr uint64_t kCacheFlush = 20000;  // WBINVD or INVD
constexpr uint64_t kOtherInstruction = 10;  // flags, interrupt flag, descriptor tables
constexpr uint64_t kService = 200;  // one PEI service or PPI call of another module
}  // namespace cost

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr uint64_t kPmTimerHz = 3'579'545;

class Clock {
 public:
  uint64_t now() const { return nowNs_; }
  void advance(uint64_t ns) { nowNs_ += ns; }

  // Ticks of a counter of the given frequency at the current time, without overflow
  // for any time a boot can reach.
  uint64_t ticks(uint64_t hz) const {
    return nowNs_ / kNanosecondsPerSecond * hz + nowNs_ % kNanosecondsPerSecond * hz / kNanosecondsPerSecond;
  }

 private:
  uint64_t nowNs_ = 0;
};

}  // namespace sim
