/*
 * Turns finished sweeps into a text table for reading and a JSON array for tools. Both take the
 * verdicts as they stand in the rows and share the helpers that count points by kind and put a
 * hook's status into words, so their figures agree. The text goes out board by board through
 * printSweep, with printSweepTotal adding up several boards, while writeJsonSweep builds the whole
 * document in memory before it writes anything.
 */
#include "sweep/SweepReport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/Text.h"
#include "pi/Names.h"

namespace sim {

namespace {

struct KindCount {
  size_t points = 0;
  size_t defects = 0;
};

// A kind enters the map with its first point, so kinds without points get no summary row. The map
// also sorts the rows by kind name.
std::map<std::string, KindCount> countByKind(const SweepResult& result) {
  std::map<std::string, KindCount> counts;
  for (const PointResult& row : result.points) {
    KindCount& count = counts[kindName(row.point.kind)];
    count.points++;
    count.defects += row.defined ? 0 : 1;
  }
  return counts;
}

// Settings "a=1" and "b=2" give "--set a=1 --set b=2". The words are not quoted for a shell here;
// the line made by reproduction() is the one to paste.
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
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "?";
}

// The rule as data: what the verdict checks, field by field.
nlohmann::ordered_json ruleJson(const InjectionPoint& point) {
  const Rule& rule = point.rule;
  nlohmann::ordered_json status = {{"kind", statusKindKey(rule.hookStatus.kind)}};
  // The status field carries meaning only for Returns. For the other kinds it would still hold its
  // default, so the key is left out.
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

// Tells apart two cases that both lack a status: no hook is known to have met the fault, which
// gives an empty text, and a hook met it but never returned, which gives "did not return".
std::string returnedStatus(const PointResult& row) {
  if (row.hook.empty() || row.hook == "(no change)") {
    return "";
  }
  return row.hookStatus ? statusName(*row.hookStatus) : "did not return";
}

}  // namespace

void printSweep(std::ostream& out, const SweepResult& result) {
  const Baseline& baseline = result.baseline;
  out << "Sweep of board \"" << result.board << "\"\nWithout a fault it ends in " << baseline.outcome << " after "
      << counted(baseline.allocations.size(), "allocation") << ", " << counted(baseline.i2cDevices.size(), "I2C device")
      << ", " << counted(baseline.pciFunctions.size(), "PCI function") << "\n\n";
  // Two lines a point, each column as wide as its widest text so that the columns stay
  // aligned, and no line wider than kSweepTableWidth: the point's own line (its number,
  // verdict, kind and what fails, wrapped at spaces under itself), then what came of it.
  const std::vector<std::string> pointHeadings = {"#", "verdict", "kind", "point"};
  const std::vector<std::string> resultHeadings = {"outcome", "hook", "status"};
  // All cells are gathered before anything is printed, because a column's width depends on its
  // longest text in the whole table. The two lists run in parallel, one entry each per point.
  std::vector<std::vector<std::string>> points;
  std::vector<std::vector<std::string>> results;
  for (const PointResult& row : result.points) {
    // The size is read before the row is added, so numbering starts at 1.
    points.push_back({std::to_string(points.size() + 1), row.defined ? "defined" : "DEFECT", kindName(row.point.kind),
                      row.point.label});
    results.push_back({row.outcome, row.hook, returnedStatus(row).empty() ? "-" : returnedStatus(row)});
  }
  auto widthsOf = [](const std::vector<std::string>& headings, const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (size_t column = 0; column < headings.size(); column++) {
      // Starting from the heading's length keeps a column wide enough for its heading even when
      // there are no rows. Lengths are counted in bytes.
      widths.push_back(headings[column].size());
      for (const std::vector<std::string>& row : rows) {
        widths[column] = std::max(widths[column], row[column].size());
      }
    }
    return widths;
  };
  std::vector<size_t> pointWidths = widthsOf(pointHeadings, points);
  std::vector<size_t> resultWidths = widthsOf(resultHeadings, results);
  // Each of the three columns before the point's text is followed by two spaces: widths of 3, 7
  // and 10 put the text at column 26.
  size_t pointColumn = pointWidths[0] + 2 + pointWidths[1] + 2 + pointWidths[2] + 2;
  size_t resultColumn = pointWidths[0] + 2;  // under the verdict
  // The subtraction is unsigned, so the text must not be longer than the width. That holds for
  // cells that widthsOf measured, headings included.
  auto padded = [](const std::string& text, size_t width) { return text + std::string(width - text.size(), ' '); };
  auto printPoint = [&](const std::vector<std::string>& cells) {
    std::string line = std::string(pointWidths[0] - cells[0].size(), ' ') + cells[0] + "  " +
                       padded(cells[1], pointWidths[1]) + "  " + padded(cells[2], pointWidths[2]) + "  ";
    std::string_view rest = cells[3];
    // pointColumn has to stay below kSweepTableWidth, or this unsigned difference would wrap round
    // to a huge width and nothing would be wrapped.
    size_t room = kSweepTableWidth - pointColumn;
    while (rest.size() > room) {
      // The search starts at index room itself, as a space just past the last column still lets a
      // full line fit. With a room of 10, "alpha beta gamma" is cut at 10 into "alpha beta" and
      // "gamma".
      size_t cut = rest.rfind(' ', room);
      // With no space to break at, or only a leading one, the text is split in mid-word at the
      // full width, so each pass prints some text and the loop ends.
      cut = cut == std::string_view::npos || cut == 0 ? room : cut;
      out << line << rest.substr(0, cut) << '\n';
      // The space at the cut is dropped so that the next line does not begin with it. Reading
      // rest[cut] is within bounds, since cut is at most room and rest is longer than that.
      rest.remove_prefix(std::min(rest.size(), cut + (rest[cut] == ' ' ? 1 : 0)));
      // After the first line the number, verdict and kind give way to blanks, which keeps the
      // wrapped text under itself.
      line = std::string(pointColumn, ' ');
    }
    out << line << rest << '\n';
  };
  auto printResult = [&](const std::vector<std::string>& cells) {
    // The last cell is not padded, which avoids trailing spaces.
    out << std::string(resultColumn, ' ') << padded(cells[0], resultWidths[0]) << "  "
        << padded(cells[1], resultWidths[1]) << "  " << cells[2] << '\n';
  };
  printPoint(pointHeadings);
  printResult(resultHeadings);
  for (size_t i = 0; i < points.size(); i++) {
    printPoint(points[i]);
    printResult(results[i]);
  }
  out << "\nSummary\n";
  char line[512];
  // The field widths here must match those of the row format below, or the headings drift from
  // their figures. Ten characters just hold "allocation", the longest kind name.
  std::snprintf(line, sizeof line, "  %-10s  %7s  %7s  %7s\n", "kind", "points", "defined", "defects");
  out << line;
  for (const auto& [kind, count] : countByKind(result)) {
    std::snprintf(line, sizeof line, "  %-10s  %7zu  %7zu  %7zu\n", kind.c_str(), count.points,
                  count.points - count.defects, count.defects);
    out << line;
  }
  out << "\nDefects: " << result.defects() << '\n';
  for (const PointResult& row : result.points) {
    // Only defects are spelled out: the settings, the reason, the boot's detail if it has one, and
    // the command that boots the point alone.
    if (!row.defined) {
      out << "  " << row.point.label << " (" << joined(row.point.settings) << ")\n    " << row.reason << '\n';
      if (!row.detail.empty()) {
        out << "    " << row.detail << '\n';
      }
      out << "    " << reproduction(result.bootArguments, row.point) << '\n';
    }
  }
}

void printSweepTotal(std::ostream& out, const std::vector<SweepResult>& results) {
  size_t points = 0;
  size_t defects = 0;
  for (const SweepResult& result : results) {
    points += result.points.size();
    defects += result.defects();
  }
  out << "Total: " << counted(results.size(), "board") << ", " << counted(points, "point") << ", "
      << counted(defects, "defect") << '\n';
}

// The top level is an array even for a single board, and an empty one for no results. The ordered
// JSON type keeps keys in the order they are written here.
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
      // "broken" and "reproduction" exist only on defect rows, so a reader must treat both keys as
      // optional.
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
    // Made an object explicitly, so that a sweep without points writes {} where an untouched value
    // would be null.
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
