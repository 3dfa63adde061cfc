// Two boot records compared: where their accesses part, a unified diff of the two
// traces without times (access by access, whatever the folding stored), and the report
// keys that differ. `peiboard diff` prints it or writes it as JSON (docs/report.md);
// `peiboard differential` prints it where the host build and the image part.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comparison/BootRecord.h"

namespace sim {

struct DiffLine {
  char kind;              // ' ' in both, '-' only in A, '+' only in B
  std::string_view text;  // a line of the records compared, which outlive the diff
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
  std::string key;      // a path into the JSON report: "hooks[PostMemoryInit].status"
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

BootDiff diffBoots(const BootRecord& a, const BootRecord& b);
void printDiff(std::ostream& out, const BootDiff& diff);
nlohmann::json diffJson(const BootDiff& diff);

}  // namespace sim
