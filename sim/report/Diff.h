// Two boots compared: where their accesses part, a unified diff of the two traces
// without times (access by access, whatever the folding stored), and the report keys
// that differ. `peiboard diff` prints it or writes it as JSON (docs/report.md).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/Flow.h"
#include "trace/Trace.h"
#include "trace/TracePrinting.h"

namespace sim {

class Machine;

// What a boot left behind that a comparison needs, kept once its machine is gone (two
// machines cannot live in one process at once, and the register names of a trace
// belong to its machine's models).
struct BootCapture {
  std::string label;  // how the user named the board and its settings
  // Every access as the number of its untimed line in `texts`, the number of what is
  // compared of it in `compared` (the line without the clock's readings), its time.
  std::vector<std::string> texts, compared;
  std::vector<uint32_t> lines, keys;
  std::vector<uint64_t> times;
  std::vector<std::pair<size_t, std::string>> steps;  // the access where each step starts
  nlohmann::json report;  // the JSON report, without the host time
};
// Only the accesses that meet every filter are kept (all of them without filters); the
// steps keep their places among those.
BootCapture captureBoot(std::string label, Machine& machine, const BootResult& result,
                        const std::vector<TraceFilter>& filters = {});

// One access as the diff shows it: the trace line without its time.
std::string untimedLine(const TraceEntry& entry);
// What the diff compares of it: also without the clock's readings, which move with the
// time (the TSC a busy-wait spin ended on and its count of passes, the ACPI PM timer).
std::string comparedLine(const TraceEntry& entry);

struct DiffLine {
  char kind;  // ' ' in both, '-' only in A, '+' only in B
  std::string_view text;  // a line of the captures compared, which outlive the diff
};
// A hunk of the unified diff; starts count accesses from 1, as diff(1) counts lines.
struct DiffHunk {
  size_t aStart, aCount, bStart, bCount;
  std::vector<DiffLine> lines;
};
// The first access where the boots part: its number (from 1) in each trace, its time
// and line in each (none where that trace had already ended), the step it fell in.
struct FirstParting {
  size_t aAccess, bAccess;
  std::optional<uint64_t> aTimeNs, bTimeNs;
  std::optional<std::string> aLine, bLine;
  std::string step;
  std::vector<std::string> before;  // the accesses both made just before it
};
struct KeyDifference {
  std::string key;  // a path into the JSON report: "hooks[PostMemoryInit].status"
  nlohmann::json a, b;  // null where the key is missing on that side
};
struct BootDiff {
  std::string aLabel, bLabel;
  size_t aAccesses = 0, bAccesses = 0;
  std::optional<FirstParting> parting;
  std::vector<DiffHunk> hunks;
  // Set when the traces differ in so many accesses that the shortest edit was not
  // searched for: the hunks then show the whole stretch between the common start and
  // the common end as one change.
  bool coarse = false;
  std::vector<KeyDifference> keys;
  bool identical() const { return !parting && keys.empty(); }
};

BootDiff diffBoots(const BootCapture& a, const BootCapture& b);
void printDiff(std::ostream& out, const BootDiff& diff);
nlohmann::json diffJson(const BootDiff& diff);

}  // namespace sim
