// The machine-readable forms of a boot: the report as one JSON object and a Chrome
// trace-event timeline (docs/report.md); the trace's JSON lines are in TracePrinting.h.
#pragma once

#include <cstdint>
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
// How many events writeTimeline writes, without writing them; limit + 1 for any number
// past the limit, where counting stops.
uint64_t timelineEvents(Machine& machine, const BootResult& result, uint64_t limit,
                        std::span<const GuestCall> guestCalls = {});
// Beyond this many events a timeline is refused: a long wait stands for millions.
constexpr uint64_t kTimelineEventLimit = 1'000'000;

}  // namespace sim
