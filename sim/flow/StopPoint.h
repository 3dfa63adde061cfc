// Where `peiboard boot --stop-at N` and `--stop-on FILTER` stop the module: an access of
// the trace, numbered from 1 as `peiboard diff` numbers them (every access one by one,
// identical accesses in a row each counted, a busy wait's spin once). A boot is
// deterministic, so a first boot finds the access, and a second boot of the same board
// and module stops at it (each build in its own way).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "trace/Trace.h"
#include "trace/TracePrinting.h"

namespace sim {

class Machine;

// What to stop at: access `access`, or with access 0 the first access that meets every
// filter.
struct StopRequest {
  uint64_t access = 0;
  std::vector<TraceFilter> filters;
};

// Its entries' names outlive the machine.
struct StopPoint {
  uint64_t access;                 // its number, from 1
  TraceEntry entry;                // the access itself
  std::vector<TraceEntry> before;  // the accesses just before it, the last one last
};

// A request no access of the boot meets: the message says what the boot made instead.
class StopPointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How many accesses before the stop a StopPoint keeps.
constexpr size_t kStopLinesBefore = 8;

// Boots the machine, whose module is in place, and finds the access the request names
// in its trace (StopPointError when there is none).
StopPoint findStopPoint(Machine& machine, const StopRequest& request);

// The access the request names in a finished boot's trace, with the accesses before it.
StopPoint findStopPoint(const Trace& trace, const StopRequest& request);

// "The accesses before it:" and a line each, as the trace prints them.
std::string accessesBefore(const StopPoint& point);

}  // namespace sim
