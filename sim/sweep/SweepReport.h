// The sweep's table for a firmware engineer, and the same as JSON for machines.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <vector>

#include "sweep/Sweep.h"

namespace sim {

// The widest line of the table printSweep writes.
constexpr size_t kSweepTableWidth = 100;

void printSweep(std::ostream& out, const SweepResult& result);
// After the tables of several boards: the points and defects of all of them.
void printSweepTotal(std::ostream& out, const std::vector<SweepResult>& results);
void writeJsonSweep(std::ostream& out, const std::vector<SweepResult>& results);

}  // namespace sim
