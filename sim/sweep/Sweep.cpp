// The sweep's orchestration: the baseline, then each point's boot in a child process of
// its own, a few at a time, each judged as it ends.
#include "sweep/Sweep.h"

#include <algorithm>
#include <cstring>

#include "base/ProcessPool.h"
#include "sweep/FaultedBoot.h"
#include "sweep/Verdict.h"

namespace sim {

namespace {

std::string firstLine(const std::string& text) {
  size_t start = text.find_first_not_of("=\n ");
  if (start == std::string::npos) {
    return {};
  }
  return text.substr(start, text.find('\n', start) - start);
}

// What a child's end says of its point's boot: the boot it handed back, or how the
// child ended without one.
FaultedBoot ending(const ChildEnd& end) {
  if (end.timedOut) {
    return {"host timeout", "the boot used more host time than the sweep allows", {}, std::nullopt};
  }
  if (end.signal) {
    return {"crash", std::string("signal ") + strsignal(*end.signal) + ": " + firstLine(end.errors), {}, std::nullopt};
  }
  if (!end.result) {
    return {"crash", "exit status " + std::to_string(end.exitStatus) + ": " + firstLine(end.errors), {}, std::nullopt};
  }
  return faultedBootFromJson(*end.result);
}

}  // namespace

size_t SweepResult::defects() const {
  return static_cast<size_t>(
      std::count_if(points.begin(), points.end(), [](const PointResult& p) { return !p.defined; }));
}

SweepResult sweep(const Board& board, const SweepOptions& options) {
  SweepResult result{board.name, runBaseline(board), {}};
  std::vector<InjectionPoint> points = injectionPoints(result.baseline, options);
  std::vector<std::optional<PointResult>> rows(points.size());
  size_t done = 0;
  size_t defects = 0;
  ProcessPoolOptions pool{options.jobs, std::chrono::seconds(options.hostTimeoutSeconds), true};
  runInProcessPool(
      points.size(), pool, [&](size_t i) { return toJson(bootPoint(board, points[i], result.baseline)); },
      [&](size_t i, const ChildEnd& end) {
        PointResult row = verdict(points[i], result.baseline, ending(end));
        defects += row.defined ? 0 : 1;
        rows[i] = std::move(row);
        done++;
        if (options.progress) {
          options.progress(done, points.size(), defects);
        }
      });
  for (auto& row : rows) {
    result.points.push_back(std::move(*row));
  }
  return result;
}

}  // namespace sim
