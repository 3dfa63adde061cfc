#include "sweep/Verdict.h"

#include <algorithm>

#include "pi/Names.h"

namespace sim {

namespace {

bool among(const std::vector<std::string>& outcomes, const std::string& outcome) {
  return std::find(outcomes.begin(), outcomes.end(), outcome) != outcomes.end();
}

std::string statusOrNone(const std::optional<EFI_STATUS>& status) {
  return status ? "returned " + statusName(*status) : std::string("did not return");
}

// Why the status of the hook that met the fault is not the one defined for it; empty
// when it is.
std::string statusDefect(const PointResult& row, const InjectionPoint& point, const Baseline& baseline) {
  if (row.hook == "(no change)") {
    return {};
  }
  if (!point.hook.empty() && row.hook != point.hook) {
    return "the fault was met in " + row.hook + ", not in " + point.hook;
  }
  const HookStatus& defined = point.rule.hookStatus;
  switch (defined.kind) {
    case HookStatus::Kind::DoesNotReturn:
      return row.hookStatus ? row.hook + " " + statusOrNone(row.hookStatus) + ", defined: does not return"
                            : std::string();
    case HookStatus::Kind::Returns:
      return row.hookStatus == defined.status
                 ? std::string()
                 : row.hook + " " + statusOrNone(row.hookStatus) + ", defined: returns " + statusName(defined.status);
    case HookStatus::Kind::AsWithoutFault: {
      auto without = baseline.hookStatuses.find(row.hook);
      if (without == baseline.hookStatuses.end()) {
        return row.hook + " did not run without the fault, so it has no status to keep";
      }
      // The same status, or no return where the board's own boot ended inside it too.
      // No return where the boot ends inside it in an outcome of the fault's; and
      // EFI_SUCCESS where the board's own boot ended inside it in an outcome the
      // fault takes away, the hook then going on to its end.
      const AllowedOutcomes& outcomes = point.rule.outcomes;
      if (row.hookStatus == without->second || (!row.hookStatus && among(outcomes.ofTheFault, row.outcome)) ||
          (!without->second && row.hookStatus == published::EFI_SUCCESS &&
           among(outcomes.takenAway, baseline.outcome))) {
        return {};
      }
      return row.hook + " " + statusOrNone(row.hookStatus) + ", without the fault it " + statusOrNone(without->second);
    }
  }
  return {};
}

}  // namespace

PointResult verdict(const InjectionPoint& point, const Baseline& baseline, FaultedBoot boot) {
  PointResult row{point,
                  std::move(boot.outcome),
                  std::move(boot.detail),
                  std::move(boot.hook),
                  boot.hookStatus,
                  std::move(boot.broken),
                  point.rule.outcomes.on(baseline.outcome),
                  {},
                  false,
                  {}};
  row.expectedStatus = describeHookStatus(point.rule.hookStatus, baseline, row.hook);
  std::vector<std::string> reasons;
  if (row.outcome == "hang") {
    reasons.push_back("the boot hung: a wait without a bound");
  } else if (!among(row.definedOutcomes, row.outcome)) {
    std::string defined;
    for (const std::string& outcome : row.definedOutcomes) {
      defined += (defined.empty() ? "" : ", ") + outcome;
    }
    reasons.push_back("ended in " + row.outcome + ", defined on this board: " + defined);
  }
  // A boot that hung ended in a hook that had to return; one that crashed or stopped
  // the bench names no hook.
  bool hookKnown = row.outcome != "hang" && !row.hook.empty();
  if (std::string status = hookKnown ? statusDefect(row, point, baseline) : ""; !status.empty()) {
    reasons.push_back(status);
  }
  for (const BrokenPromise& broken : row.broken) {
    reasons.push_back("broke \"" + std::string(promiseText(broken.promise)) + "\": " + broken.access);
  }
  for (const std::string& reason : reasons) {
    row.reason += (row.reason.empty() ? "" : "; ") + reason;
  }
  if (!row.reason.empty()) {
    row.reason += " (rule: " + describeRule(point.rule) + ")";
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
