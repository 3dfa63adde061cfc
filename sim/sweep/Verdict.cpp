#include "sweep/Verdict.h"

#include <algorithm>

#include "pi/Names.h"

namespace sim {

namespace {

// Why the status of the hook that met the fault is not the one defined for it; empty
// when it is. A hook that did not return is a defect only where it must return: the
// outcome the boot stopped with is checked on its own.
std::string statusDefect(const PointResult& row, const InjectionPoint& point, const Baseline& baseline) {
  if (row.hook == "(no change)") {
    return {};
  }
  if (!point.hook.empty() && row.hook != point.hook) {
    return "the fault was met in " + row.hook + ", not in " + point.hook;
  }
  std::string returned = row.hookStatus ? statusName(*row.hookStatus) : "did not return";
  switch (point.hookStatus.kind) {
    case HookStatus::Kind::DoesNotReturn:
      return row.hookStatus ? row.hook + " returned " + returned + ": " + point.rule : std::string();
    case HookStatus::Kind::Returns:
      return row.hookStatus == point.hookStatus.status
                 ? std::string()
                 : row.hook + " returned " + returned + ", defined: " + statusName(point.hookStatus.status) + ": " +
                       point.rule;
    case HookStatus::Kind::AsWithoutFault: {
      auto without = baseline.hookStatuses.find(row.hook);
      if (!row.hookStatus || without == baseline.hookStatuses.end() || !without->second) {
        return {};
      }
      return *row.hookStatus == *without->second ? std::string()
                                                 : row.hook + " returned " + returned + ", without the fault " +
                                                       statusName(*without->second) + ": " + point.rule;
    }
  }
  return {};
}

}  // namespace

PointResult verdict(const InjectionPoint& point, const Baseline& baseline, FaultedBoot boot) {
  PointResult row{
      point, std::move(boot.outcome), std::move(boot.detail), std::move(boot.hook), boot.hookStatus, {}, false, {}};
  row.expectedStatus = describeHookStatus(point.hookStatus, baseline, row.hook);
  const auto& defined = point.definedOutcomes;
  if (row.outcome == "hang") {
    row.reason = "the boot hung: a wait without a bound";
  } else if (std::find(defined.begin(), defined.end(), row.outcome) == defined.end()) {
    row.reason = "ended in " + row.outcome + ": " + point.rule;
  } else {
    row.reason = statusDefect(row, point, baseline);
  }
  row.defined = row.reason.empty();
  return row;
}

std::string describeHookStatus(const HookStatus& expected, const Baseline& baseline, const std::string& hook) {
  switch (expected.kind) {
    case HookStatus::Kind::DoesNotReturn: return "does not return";
    case HookStatus::Kind::Returns: return statusName(expected.status);
    case HookStatus::Kind::AsWithoutFault: {
      auto without = baseline.hookStatuses.find(hook);
      if (without == baseline.hookStatuses.end()) {
        return "as without the fault";
      }
      return (without->second ? statusName(*without->second) : std::string("does not return")) +
             ", as without the fault";
    }
  }
  return {};
}

}  // namespace sim
