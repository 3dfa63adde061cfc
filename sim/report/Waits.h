// Where a boot's time went: its waits, each named by what it polled. A wait is a run
// of Stall calls of one length, or of busy-wait spins (RDTSC/PAUSE), with the same
// register read between them: "poll PMIC5.DETECTION_CONTROL, 18 × Stall 10 ms".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "trace/Trace.h"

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

}  // namespace sim
