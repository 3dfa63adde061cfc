// The machine-readable forms of a boot: the report as one JSON object, the access
// trace as JSON lines, and a Chrome trace-event timeline (docs/report.md).
#pragma once

#include <iosfwd>

#include "flow/Flow.h"

namespace sim {

class Machine;

void writeJsonReport(std::ostream& out, Machine& machine, const BootResult& result);
void writeJsonTrace(std::ostream& out, Machine& machine);
void writeTimeline(std::ostream& out, Machine& machine, const BootResult& result);

}  // namespace sim
