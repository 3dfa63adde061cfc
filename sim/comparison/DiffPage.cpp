#include "comparison/DiffPage.h"

#include "report/HtmlReport.h"

namespace sim {

void writeDiffPage(std::ostream& out, const BootDiff& diff, const nlohmann::json& a, const nlohmann::json& b) {
  nlohmann::json comparison = diffJson(diff);
  // The page shows where the traces part, not the whole unified diff.
  comparison.erase("trace_diff");
  writeHtmlPage(out, {{"boots", nlohmann::json::array({a, b})}, {"diff", comparison}});
}

}  // namespace sim
