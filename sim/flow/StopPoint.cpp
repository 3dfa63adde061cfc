/*
 * Finds the access to stop at by reading a boot's trace from its start, counting entries from 1
 * and keeping a short window of those already passed.
 */
#include "flow/StopPoint.h"

#include <deque>

#include "base/Text.h"
#include "flow/Flow.h"
#include "machine/Machine.h"

namespace sim {

StopPoint findStopPoint(Machine& machine, const StopRequest& request) {
  // The result is dropped: the trace is searched however the boot ended.
  runBoot(machine);
  return findStopPoint(machine.trace(), request);
}

StopPoint findStopPoint(const Trace& trace, const StopRequest& request) {
  std::deque<TraceEntry> before;
  Trace::Reader reader(trace.entries());
  uint64_t number = 0;
  while (const TraceEntry* read = reader.next()) {
    number++;
    TraceEntry lasting = *read;
    // Done for every entry, since any of them may end up in the window that outlives the machine.
    if (lasting.name != nullptr) {
      lasting.name = Trace::lastingName(lasting.name);
    }
    const TraceEntry* entry = &lasting;
    bool selected = request.access != 0 ? number == request.access : meetsEvery(request.filters, *entry);
    if (selected) {
      return {number, *entry, {before.begin(), before.end()}};
    }
    // Pushed only after the test, so the stop is not in its own list: a stop at access 20 keeps 12
    // to 19.
    before.push_back(*entry);
    if (before.size() > kStopLinesBefore) {
      before.pop_front();
    }
  }
  if (request.access != 0) {
    throw StopPointError("the boot made " + thousands(number) + " accesses, none numbered " +
                         thousands(request.access));
  }
  throw StopPointError("none of the boot's " + thousands(number) + " accesses meets the filters");
}

std::string accessesBefore(const StopPoint& point) {
  std::string text = "The accesses before it:\n";
  for (const TraceEntry& entry : point.before) {
    text += "  " + formatEntry(entry) + "\n";
  }
  return text;
}

}  // namespace sim
