// Where a boot's time went: its waits, each named by what it polled. A wait is a run
// of Stall calls of one length, or of busy-wait spins (RDTSC/PAUSE), with the same
// register read between them: "poll PMIC5.DETECTION_CONTROL, 18 × Stall 10 ms".
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Trace.h"

namespace sim {

struct Wait {
  enum class Kind : uint8_t { Stall, Spin } kind;
  uint64_t startNs, endNs;
  std::string each;    // one pass: "Stall 10 ms", "spin"
  std::string polled;  // the register the loop read between passes (its decoded view
                       // where there is one); empty when it read none
  uint64_t lastValue;  // what the last read of it returned
  uint32_t passes;
  // "poll PMIC5.DETECTION_CONTROL, 18 × Stall 10 ms"; one pass is "Stall 10 ms" or
  // "busy-wait spin".
  std::string label() const;
};

// Every wait of the trace, in the order they began; a wait ends at the first thing the
// module did after its last pass (or at endNs). Stalls and spins are found separately,
// so that the spins of the I2C transfers a Stall loop makes are waits of their own.
// A long charging wait makes millions of them: forEachWait hands each over and keeps
// none.
void forEachWait(const Trace& trace, uint64_t endNs, const std::function<void(const Wait&)>& found);
std::vector<Wait> findWaits(const Trace& trace, uint64_t endNs);

// The waits that began in a step's or callback's time: how many, the time they cover,
// the longest.
struct TimeRange {
  uint64_t startNs, endNs;
};
struct WaitSummary {
  size_t count = 0;
  uint64_t waitedNs = 0;
  std::optional<Wait> longest;
};
// One summary for each range, in one pass over the trace.
std::vector<WaitSummary> summarizeWaits(const Trace& trace, uint64_t endNs, const std::vector<TimeRange>& ranges);

// The accesses one by one (Trace::Reader) with times that never go back. Read back, the
// accesses of a folded repetition carry the times of the pass it was recorded from,
// moved to the repetition's start; where a later pass took longer, the access after a
// repetition may seem to come before the repetition's last one. Slices drawn from the
// accesses keep time moving forward with this. An I2C transfer keeps its own time: the
// bus records it when the transfer ends on the wire.
class ForwardReader {
 public:
  explicit ForwardReader(const Trace& trace) : reader_(trace.entries()) {}
  // The next access, valid until the next call; nullptr after the last.
  const TraceEntry* next() {
    const TraceEntry* e = reader_.next();
    if (e == nullptr) {
      return nullptr;
    }
    current_ = *e;
    if (e->space != Space::I2c) {
      current_.timeNs = latestNs_ = std::max(latestNs_, e->timeNs);
    }
    return &current_;
  }

 private:
  Trace::Reader reader_;
  TraceEntry current_{};
  uint64_t latestNs_ = 0;
};

}  // namespace sim
