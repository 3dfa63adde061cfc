#include "sweep/SweepReport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "pi/Names.h"

namespace sim {

namespace {

struct KindCount {
  size_t points = 0;
  size_t defects = 0;
};

std::map<std::string, KindCount> countByKind(const SweepResult& result) {
  std::map<std::string, KindCount> counts;
  for (const PointResult& row : result.points) {
    KindCount& count = counts[kindName(row.point.kind)];
    count.points++;
    count.defects += row.defined ? 0 : 1;
  }
  return counts;
}

std::string joined(const std::vector<std::string>& settings) {
  std::string text;
  for (const std::string& setting : settings) {
    text += (text.empty() ? "--set " : " --set ") + setting;
  }
  return text;
}

const char* statusKindKey(HookStatus::Kind kind) {
  switch (kind) {
    case HookStatus::Kind::AsWithoutFault: return "as_without_fault";
    case HookStatus::Kind::Returns: return "returns";
    case HookStatus::Kind::DoesNotReturn: return "does_not_return";
  }
  return "?";
}

// The rule as data: what the verdict checks, field by field.
nlohmann::ordered_json ruleJson(const InjectionPoint& point) {
  const Rule& rule = point.rule;
  nlohmann::ordered_json status = {{"kind", statusKindKey(rule.hookStatus.kind)}};
  if (rule.hookStatus.kind == HookStatus::Kind::Returns) {
    status["status"] = statusName(rule.hookStatus.status);
  }
  nlohmann::ordered_json promises = nlohmann::ordered_json::array();
  for (Promise promise : rule.promises) {
    promises.push_back(promiseKey(promise));
  }
  return {{"cause", rule.cause},
          {"outcomes",
           {{"of_the_fault", rule.outcomes.ofTheFault},
            {"as_the_board", rule.outcomes.asTheBoard},
            {"taken_away", rule.outcomes.takenAway},
            {"taken_away_because", rule.outcomes.takenAwayBecause}}},
          {"hook", point.hook},
          {"hook_status", status},
          {"promises", promises}};
}

std::string returnedStatus(const PointResult& row) {
  if (row.hook.empty() || row.hook == "(no change)") {
    return "";
  }
  return row.hookStatus ? statusName(*row.hookStatus) : "did not return";
}

}  // namespace

void printSweep(std::ostream& out, const SweepResult& result) {
  const Baseline& baseline = result.baseline;
  char line[512];
  std::snprintf(line, sizeof line,
                "Sweep of board \"%s\": without a fault it ends in %s after %zu allocations, %zu I2C devices, "
                "%zu PCI functions\n\n",
                result.board.c_str(), baseline.outcome.c_str(), baseline.allocations.size(), baseline.i2cDevices.size(),
                baseline.pciFunctions.size());
  out << line;
  // Each column as wide as its widest text, so that the columns stay aligned.
  const std::vector<std::string> headings = {"#", "kind", "point", "outcome", "hook", "status", "verdict"};
  std::vector<std::vector<std::string>> rows;
  for (const PointResult& row : result.points) {
    rows.push_back({std::to_string(rows.size() + 1), kindName(row.point.kind), row.point.label, row.outcome, row.hook,
                    returnedStatus(row).empty() ? "-" : returnedStatus(row), row.defined ? "defined" : "DEFECT"});
  }
  std::vector<size_t> widths(headings.size());
  for (size_t column = 0; column < headings.size(); column++) {
    widths[column] = headings[column].size();
    for (const std::vector<std::string>& row : rows) {
      widths[column] = std::max(widths[column], row[column].size());
    }
  }
  auto printRow = [&](const std::vector<std::string>& cells) {
    std::string text = std::string(widths[0] - cells[0].size(), ' ') + cells[0];  // the number to the right
    for (size_t column = 1; column < cells.size(); column++) {
      text += "  " + cells[column];
      if (column + 1 < cells.size()) {
        text += std::string(widths[column] - cells[column].size(), ' ');
      }
    }
    out << text << '\n';
  };
  printRow(headings);
  for (const std::vector<std::string>& row : rows) {
    printRow(row);
  }
  out << "\nSummary\n";
  std::snprintf(line, sizeof line, "  %-10s  %7s  %7s  %7s\n", "kind", "points", "defined", "defects");
  out << line;
  for (const auto& [kind, count] : countByKind(result)) {
    std::snprintf(line, sizeof line, "  %-10s  %7zu  %7zu  %7zu\n", kind.c_str(), count.points,
                  count.points - count.defects, count.defects);
    out << line;
  }
  out << "\nDefects: " << result.defects() << '\n';
  for (const PointResult& row : result.points) {
    if (!row.defined) {
      out << "  " << row.point.label << " (" << joined(row.point.settings) << ")\n    " << row.reason << '\n';
      if (!row.detail.empty()) {
        out << "    " << row.detail << '\n';
      }
      out << "    " << reproduction(result.bootArguments, row.point) << '\n';
    }
  }
}

void writeJsonSweep(std::ostream& out, const std::vector<SweepResult>& results) {
  nlohmann::ordered_json boards = nlohmann::ordered_json::array();
  for (const SweepResult& result : results) {
    nlohmann::ordered_json points = nlohmann::ordered_json::array();
    for (const PointResult& row : result.points) {
      nlohmann::ordered_json point = {{"kind", kindName(row.point.kind)},
                                      {"point", row.point.label},
                                      {"settings", row.point.settings},
                                      {"outcome", row.outcome},
                                      {"detail", row.detail},
                                      {"hook", row.hook},
                                      {"status", returnedStatus(row)},
                                      {"defined", row.defined},
                                      {"defined_outcomes", row.definedOutcomes},
                                      {"defined_hook", row.point.hook},
                                      {"defined_status", row.expectedStatus},
                                      {"rule", describeRule(row.point.rule)},
                                      {"rule_data", ruleJson(row.point)},
                                      {"reason", row.reason}};
      if (!row.defined) {
        nlohmann::ordered_json broken = nlohmann::ordered_json::array();
        for (const BrokenPromise& promise : row.broken) {
          broken.push_back({{"promise", promiseKey(promise.promise)}, {"access", promise.access}});
        }
        point["broken"] = broken;
        point["reproduction"] = reproduction(result.bootArguments, row.point);
      }
      points.push_back(point);
    }
    nlohmann::ordered_json summary = nlohmann::ordered_json::object();
    for (const auto& [kind, count] : countByKind(result)) {
      summary[kind] = {{"points", count.points}, {"defined", count.points - count.defects}, {"defects", count.defects}};
    }
    const Baseline& baseline = result.baseline;
    boards.push_back({{"board", result.board},
                      {"baseline",
                       {{"outcome", baseline.outcome},
                        {"allocations", baseline.allocations.size()},
                        {"service_calls", baseline.serviceCalls.size()},
                        {"i2c_devices", baseline.i2cDevices.size()},
                        {"pci_functions", baseline.pciFunctions.size()}}},
                      {"summary", summary},
                      {"defects", result.defects()},
                      {"points", points}});
  }
  out << boards.dump(2) << '\n';
}

}  // namespace sim
