// The sweep's table for a firmware engineer, and the same as JSON for machines.
#pragma once

#include <iosfwd>
#include <vector>

#include "sweep/Sweep.h"

namespace sim {

void printSweep(std::ostream& out, const SweepResult& result);
void writeJsonSweep(std::ostream& out, const std::vector<SweepResult>& results);

}  // namespace sim
