#include "sweep/FaultedBoot.h"

#include <cstring>
#include <map>

#include "board/BoardFile.h"
#include "machine/Machine.h"
#include "sweep/Hooks.h"
#include "trace/Trace.h"

namespace sim {

namespace {

// What the module did, leaving out time and what it read: a missing service of another
// module or a longer wait shifts every later entry and every value derived from the
// clock (the PM timer, the TSC), while the module does the same. A read that answers
// differently shows in what the module does next.
bool sameAccess(const TraceEntry& a, const TraceEntry& b) {
  bool sameValue = a.value == b.value && a.detail == b.detail;
  bool read = !a.write && (a.space == Space::Mmio || a.space == Space::Io || a.space == Space::Instruction ||
                           a.space == Space::Msr);
  return a.space == b.space && a.write == b.write && a.width == b.width && a.address == b.address &&
         (read || sameValue);
}

bool isStep(const TraceEntry& entry) {
  return entry.space == Space::Bench && entry.name != nullptr && std::strcmp(entry.name, "step") == 0;
}

// The accesses of a trace from the flow's first step on, where the module's part
// begins; the first one returned is that step.
const TraceEntry* firstStep(Trace::Reader& reader) {
  const TraceEntry* entry = reader.next();
  while (entry != nullptr && !isStep(*entry)) {
    entry = reader.next();
  }
  return entry;
}

// Where a boot first differs from the baseline: the step it was in and the time of
// the first access that differs; step "(no change)" when the boots are the same. Both
// are read access by access: how a trace folds repetitions may differ between two
// boots that do the same with other read values.
struct Divergence {
  std::string step;
  uint64_t timeNs = 0;
};

Divergence divergence(const std::vector<TraceEntry>& baseline, const std::vector<TraceEntry>& trace) {
  Trace::Reader faulted(trace);
  Trace::Reader original(baseline);
  Divergence at;
  const TraceEntry* a = firstStep(faulted);
  const TraceEntry* b = firstStep(original);
  for (; a != nullptr && b != nullptr; a = faulted.next(), b = original.next()) {
    at.timeNs = a->timeNs;
    if (!sameAccess(*a, *b)) {
      return at;
    }
    if (isStep(*a)) {
      at.step = a->detail;
    }
  }
  if (a == nullptr && b == nullptr) {
    at.step = "(no change)";
  }
  return at;
}

// The first fault the bench injected, with the step it happened in.
std::optional<Divergence> firstInjectedFault(const std::vector<TraceEntry>& trace) {
  Trace::Reader reader(trace);
  std::string step;
  for (const TraceEntry* entry = reader.next(); entry != nullptr; entry = reader.next()) {
    if (isStep(*entry)) {
      step = entry->detail;
    } else if (entry->space == Space::Bench && entry->name != nullptr && std::strcmp(entry->name, "fault") == 0) {
      return Divergence{step, entry->timeNs};
    }
  }
  return std::nullopt;
}

Board withSettings(const Board& board, const std::vector<std::string>& settings) {
  Board faulted = board;
  for (const std::string& setting : settings) {
    applyBoardSetting(faulted, setting);
  }
  return faulted;
}

}  // namespace

FaultedBoot bootPoint(const Board& board, const InjectionPoint& point, const Baseline& baseline) {
  FaultedBoot result;
  try {
    Board faulted = withSettings(board, point.settings);
    Machine machine(faulted);
    BootResult boot = runBoot(machine);
    result.outcome = outcomeName(boot.outcome);
    result.detail = boot.detail;
    // The fault is met where the bench injected it, or else where the boot first did
    // something else than without it.
    std::optional<Divergence> met = firstInjectedFault(machine.trace().entries());
    if (!met) {
      met = divergence(baseline.trace, machine.trace().entries());
    }
    if (met->step == "(no change)") {
      result.hook = met->step;
    } else {
      result.hook = hookAt(machine, met->step, met->timeNs);
      std::map<std::string, std::optional<EFI_STATUS>> statuses = hookStatuses(machine, boot);
      if (auto status = statuses.find(result.hook); status != statuses.end()) {
        result.hookStatus = status->second;
      }
    }
  } catch (const BoardError& error) {
    result = {"bench error", std::string("the point cannot be set up: ") + error.what(), {}, std::nullopt};
  } catch (const BenchError& error) {
    result = {"bench error", error.what(), {}, std::nullopt};
  }
  return result;
}

nlohmann::json toJson(const FaultedBoot& boot) {
  nlohmann::json json = {{"outcome", boot.outcome}, {"detail", boot.detail}, {"hook", boot.hook}};
  if (boot.hookStatus) {
    json["status"] = *boot.hookStatus;
  }
  return json;
}

FaultedBoot faultedBootFromJson(const nlohmann::json& json) {
  FaultedBoot boot{json.at("outcome"), json.at("detail"), json.at("hook"), std::nullopt};
  if (json.contains("status")) {
    boot.hookStatus = json.at("status").get<EFI_STATUS>();
  }
  return boot;
}

}  // namespace sim
