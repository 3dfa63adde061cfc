// Two boots side by side as one HTML page (report/HtmlReport.h), where they part first
// marked in both.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>

#include "comparison/Diff.h"

namespace sim {

// `a` and `b` are each boot's page data (htmlBootData), taken while its machine lived.
void writeDiffPage(std::ostream& out, const BootDiff& diff, const nlohmann::json& a, const nlohmann::json& b);

}  // namespace sim
