// A boot as one self-contained HTML page (docs/report.md): the outcome and its headline,
// the steps on a virtual-time axis with their waits, the memory map, each I2C device's
// traffic, the battery and the charger over time, the HOB list and the PPIs. The page
// holds what it draws as one JSON object and draws it with its own inline script; it
// loads nothing from anywhere.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>

#include "flow/Flow.h"

namespace sim {

class Machine;

// What the page draws of one boot, taken while its machine lives.
nlohmann::json htmlBootData(Machine& machine, const BootResult& result);

// The page: `page` is {"boots": [one boot's data]} for a boot, or {"boots": [A, B],
// "diff": the comparison's JSON} for two (comparison/DiffPage.h).
void writeHtmlPage(std::ostream& out, const nlohmann::json& page);

void writeHtmlReport(std::ostream& out, Machine& machine, const BootResult& result);

}  // namespace sim
