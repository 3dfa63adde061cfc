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
// The quantum of a busy wait: each PAUSE moves the clock on by a microsecond. A PAUSE
// on the processor takes well under that, but what a wait loop observes is only the
// TSC or the timer it polls, so a coarser step changes no outcome, only how many
// passes the loop makes: a delay of d microseconds ends at most one quantum (plus the
// loop's last RDTSC) late, and waiting a virtual second costs about a million passes
// of the module's loop instead of eight million. The shortest delay the module asks
// for is 2 us.
constexpr uint64_t kPause = 1000;
constexpr uint64_t kCacheFlush = 20000;     // WBINVD or INVD
constexpr uint64_t kOtherInstruction = 10;  // flags, interrupt flag, descriptor tables
constexpr uint64_t kService = 200;          // one PEI service or PPI call of another module
}  // namespace cost

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr uint64_t kPmTimerHz = 3'579'545;

class Clock {
 public:
  uint64_t now() const { return nowNs_; }
  void advance(uint64_t ns) { nowNs_ += ns; }

 private:
  uint64_t nowNs_ = 0;
};

// A counter that runs at a fixed frequency (up to 10 GHz) from time 0, read at the
// clock's time: the TSC, the ACPI PM timer. A wait loop reads it at a steady pace, so
// the counter keeps its last value and what is left below one tick, and divides only
// when the step between two reads changes.
class Counter {
 public:
  explicit Counter(uint64_t hz) : hz_(hz) {}
  uint64_t hz() const { return hz_; }
  // What a counter at `hz` reads at `nowNs`, as at() gives it (within a second, the
  // product stays below 2^64 up to 10 GHz).
  static uint64_t countAt(uint64_t nowNs, uint64_t hz) {
    return nowNs / kNanosecondsPerSecond * hz + nowNs % kNanosecondsPerSecond * hz / kNanosecondsPerSecond;
  }

  uint64_t at(uint64_t nowNs) {
    if (nowNs - lastNs_ != stepNs_) [[unlikely]] {
      restep(nowNs);
    }
    lastNs_ = nowNs;
    ticks_ += stepTicks_;
    remainder_ += stepRemainder_;
    if (remainder_ >= kNanosecondsPerSecond) {
      remainder_ -= kNanosecondsPerSecond;
      ticks_++;
    }
    return ticks_;
  }

 private:
  // A new step between reads; far from the last read (where step * hz could overflow)
  // the count starts over from time 0, and the step is the whole distance from there.
  void restep(uint64_t nowNs) {
    uint64_t step = nowNs - lastNs_;
    if (nowNs < lastNs_ || step > kNanosecondsPerSecond) {
      uint64_t withinSecond = nowNs % kNanosecondsPerSecond;
      ticks_ = nowNs / kNanosecondsPerSecond * hz_;
      remainder_ = 0;
      lastNs_ = nowNs - withinSecond;
      step = withinSecond;
    }
    stepNs_ = step;
    stepTicks_ = step * hz_ / kNanosecondsPerSecond;
    stepRemainder_ = static_cast<uint32_t>(step * hz_ % kNanosecondsPerSecond);
  }

  uint64_t hz_;
  // ticks_ is lastNs_ * hz_ / 1e9 rounded down, remainder_ what the division leaves.
  uint64_t lastNs_ = 0, ticks_ = 0;
  uint32_t remainder_ = 0;
  uint64_t stepNs_ = 0, stepTicks_ = 0;
  uint32_t stepRemainder_ = 0;
};

}  // namespace sim
