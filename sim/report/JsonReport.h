// The machine-readable forms of a boot: the report as one JSON object and a Chrome
// trace-event timeline (docs/report.md); the trace's JSON lines are in TracePrinting.h.
#pragma once

#include <iosfwd>

#include "flow/Flow.h"

namespace sim {

class Machine;

void writeJsonReport(std::ostream& out, Machine& machine, const BootResult& result);
void writeTimeline(std::ostream& out, Machine& machine, const BootResult& result);

}  // namespace sim
