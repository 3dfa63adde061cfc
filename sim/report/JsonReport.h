// The machine-readable forms of a boot: the report as one JSON object and a Chrome
// trace-event timeline (docs/report.md); the trace's JSON lines are in TracePrinting.h.
#pragma once

#include <iosfwd>
#include <span>

#include "flow/Flow.h"
#include "machine/GuestCall.h"

namespace sim {

class Machine;

void writeJsonReport(std::ostream& out, Machine& machine, const BootResult& result);
// With the calls of the image's code where the boot ran the image and followed them,
// as a track of their own.
void writeTimeline(std::ostream& out, Machine& machine, const BootResult& result,
                   std::span<const GuestCall> guestCalls = {});

}  // namespace sim
