// The report of a boot a firmware engineer reads: the steps with status and virtual
// time, PPIs and notifications, PCD values, the HOB list decoded, the outcome.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "flow/Flow.h"
#include "report/Waits.h"

namespace sim {

class Machine;
class Trace;

// The addresses a resource, memory allocation or firmware volume HOB describes.
struct HobRange {
  uint64_t start;
  uint64_t length;
};

// One HOB as read back from the list, without the module's own walkers.
struct DecodedHob {
  uint32_t address;
  uint16_t type;
  uint16_t length;
  std::string summary;
  std::vector<std::string> details;  // decoded payload of the GUID HOBs the bench knows
  std::optional<HobRange> range = std::nullopt;
};

// Walks the HOB list from the handoff HOB; a HOB that is too short or runs past the
// simulated RAM ends the walk with an entry that says so.
std::vector<DecodedHob> decodeHobList(Machine& machine);

// What the trace holds, counted access by access as the module made them.
struct TraceCounts {
  uint64_t i2cTransfers;
  uint64_t sidebandTransactions;
  uint64_t serviceCalls;
  uint64_t operations;  // every access, service call and bench event; a spin counts once
};
TraceCounts countTrace(const Trace& trace);

// The first access nobody decoded, as "io write of 1 byte at 0x00000080 at 12.000 us";
// empty when every access was decoded.
std::string firstUndecodedAccess(const Trace& trace);

// The time of each step of the result, then of each callback call, in that order.
std::vector<TimeRange> hookTimes(Machine& machine, const BootResult& result);

// A step's status by name, with its note; what stopped it where it did not return.
std::string stepStatus(const StepRecord& step);

// The report's first line: the outcome, its detail, the virtual time and the steps and
// callbacks that returned an error.
std::string reportHeadline(Machine& machine, const BootResult& result);

void printReport(std::ostream& out, Machine& machine, const BootResult& result);

}  // namespace sim
