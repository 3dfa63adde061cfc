// The sweep's orchestration: the baseline, then each point's boot in a child process of
// its own, a few at a time, each judged as it ends.
#include "sweep/Sweep.h"

#include <algorithm>
#include <cstring>

#include "base/Outcome.h"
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
    return {"host timeout", "the boot used more host time than the sweep allows", {}, std::nullopt, {}};
  }
  if (end.signal) {
    return {
        "crash", std::string("signal ") + strsignal(*end.signal) + ": " + firstLine(end.errors), {}, std::nullopt, {}};
  }
  if (!end.result) {
    return {
        "crash", "exit status " + std::to_string(end.exitStatus) + ": " + firstLine(end.errors), {}, std::nullopt, {}};
  }
  return faultedBootFromJson(*end.result);
}

// The board's own boot, the measure of every point: refused when it did not end in
// an outcome of the module's (it hung), or the bench could not boot it.
Baseline acceptedBaseline(const Board& board) {
  Baseline baseline;
  try {
    baseline = runBaseline(board);
  } catch (const UnfitSetting&) {
    throw;
  } catch (const BenchError& error) {
    throw BaselineRefused("sweep of board \"" + board.name + "\" refused: without a fault the bench stops (" +
                          error.what() + "), so no point can be measured against it");
  }
  if (baseline.outcome == outcomeName(Outcome::Hang)) {
    throw BaselineRefused("sweep of board \"" + board.name +
                          "\" refused: without a fault it ends in hang (the virtual-time bound ran out), so no "
                          "point can be measured against it; give it a larger limits.virtual_seconds or a board "
                          "that ends");
  }
  return baseline;
}

}  // namespace

size_t SweepResult::defects() const {
  return static_cast<size_t>(
      std::count_if(points.begin(), points.end(), [](const PointResult& p) { return !p.defined; }));
}

SweepResult sweep(const Board& board, const SweepOptions& options) {
  SweepResult result{board.name, options.bootArguments, acceptedBaseline(board), {}};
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
