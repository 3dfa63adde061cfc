#include "sweep/FaultedBoot.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "board/BoardFile.h"
#include "machine/Machine.h"
#include "sweep/Hooks.h"
#include "trace/Trace.h"
#include "trace/TracePrinting.h"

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

bool isFault(const TraceEntry& entry) {
  return entry.space == Space::Bench && entry.name != nullptr && std::strcmp(entry.name, "fault") == 0;
}

// The first fault the bench injected, with the step it happened in.
std::optional<Divergence> firstInjectedFault(const std::vector<TraceEntry>& trace) {
  Trace::Reader reader(trace);
  std::string step;
  for (const TraceEntry* entry = reader.next(); entry != nullptr; entry = reader.next()) {
    if (isStep(*entry)) {
      step = entry->detail;
    } else if (isFault(*entry)) {
      return Divergence{step, entry->timeNs};
    }
  }
  return std::nullopt;
}

bool isService(const TraceEntry& entry, const char* name) {
  return entry.space == Space::Service && entry.name != nullptr && std::strcmp(entry.name, name) == 0;
}

// The SMBus operations that send bytes to the device: quick write, send byte, write
// byte, write word, write block, process call, block-write block-read process call.
bool smbusWrite(const TraceEntry& entry) {
  static constexpr uint32_t kWrites[] = {1, 3, 5, 7, 9, 10, 11};
  size_t at = entry.detail.find("operation ");
  if (!isService(entry, "SmbusExecute") || at == std::string_view::npos) {
    return false;
  }
  uint32_t operation = std::stoul(std::string(entry.detail.substr(at + std::strlen("operation "))));
  return std::find(std::begin(kWrites), std::end(kWrites), operation) != std::end(kWrites);
}

// A register, port, MSR, control register, CPUID leaf, bus transaction or SMBus
// transfer, or an instruction that reads or changes the processor's state; not the
// IDTR read through which the module finds the services table, nor memory it reads
// through a pointer.
bool hardwareAccess(const TraceEntry& entry) {
  switch (entry.space) {
    case Space::Mmio:
    case Space::Io:
    case Space::Msr:
    case Space::ControlRegister:
    case Space::Cpuid:
    case Space::I2c:
    case Space::MessageBus: return true;
    case Space::Instruction: return entry.name == nullptr || std::strcmp(entry.name, "SIDT") != 0;
    case Space::Service: return isService(entry, "SmbusExecute");
    case Space::Memory:
    case Space::Bench: return false;
  }
  return false;
}

bool breaks(Promise promise, const TraceEntry& entry) {
  switch (promise) {
    case Promise::NoHardwareAccess: return hardwareAccess(entry);
    case Promise::NoSmbusDeviceWrite: return smbusWrite(entry);
    case Promise::NoHob: return isService(entry, "CreateHob") && entry.value == published::EFI_SUCCESS;
    case Promise::NoPpi:
      return (isService(entry, "InstallPpi") || isService(entry, "ReInstallPpi")) &&
             entry.value == published::EFI_SUCCESS;
  }
  return false;
}

// An access as the trace prints it, on one line without its column padding.
std::string accessText(const TraceEntry& entry) {
  std::string text;
  for (char c : formatEntry(entry)) {
    if (c != ' ' || (!text.empty() && text.back() != ' ')) {
      text += c;
    }
  }
  return text;
}

// The rule's promises the boot broke between the fault (the injected one, or else the
// first access that differs from the baseline) and the end of the hook that met it:
// in that time only the hook runs.
std::vector<BrokenPromise> brokenPromises(const std::vector<TraceEntry>& trace, const std::vector<Promise>& promises,
                                          bool injected, uint64_t fromNs, uint64_t untilNs) {
  std::vector<BrokenPromise> broken;
  for (Promise promise : promises) {
    Trace::Reader reader(trace);
    const TraceEntry* entry = reader.next();
    for (; entry != nullptr && (injected ? !isFault(*entry) : entry->timeNs < fromNs); entry = reader.next()) {
    }
    for (; entry != nullptr && entry->timeNs <= untilNs; entry = reader.next()) {
      if (breaks(promise, *entry)) {
        broken.push_back({promise, accessText(*entry)});
        break;
      }
    }
  }
  return broken;
}

Board withSettings(const Board& board, const std::vector<std::string>& settings) {
  Board faulted = board;
  for (const std::string& setting : settings) {
    applyBoardSetting(faulted, setting);
  }
  return faulted;
}

}  // namespace

FaultedBoot judgeBoot(Machine& machine, const BootResult& boot, const std::vector<TraceEntry>& trace,
                      const InjectionPoint& point, const Baseline& baseline) {
  FaultedBoot result{outcomeName(boot.outcome), boot.detail, {}, std::nullopt, {}};
  // The fault is met where the bench injected it, or else where the boot first did
  // something else than without it.
  std::optional<Divergence> met = firstInjectedFault(trace);
  bool injected = met.has_value();
  if (!met) {
    met = divergence(baseline.trace, trace);
  }
  if (met->step == "(no change)") {
    result.hook = met->step;
    return result;
  }
  result.hook = hookAt(machine, met->step, met->timeNs);
  std::map<std::string, std::optional<EFI_STATUS>> statuses = hookStatuses(machine, boot);
  if (auto status = statuses.find(result.hook); status != statuses.end()) {
    result.hookStatus = status->second;
  }
  result.broken = brokenPromises(trace, point.rule.promises, injected, met->timeNs,
                                 hookEndAt(machine, boot, met->step, met->timeNs));
  return result;
}

FaultedBoot bootPoint(const Board& board, const InjectionPoint& point, const Baseline& baseline) {
  try {
    Machine machine(withSettings(board, point.settings));
    BootResult boot = runBoot(machine);
    return judgeBoot(machine, boot, machine.trace().entries(), point, baseline);
  } catch (const BoardError& error) {
    return {"bench error", std::string("the point cannot be set up: ") + error.what(), {}, std::nullopt, {}};
  } catch (const BenchError& error) {
    return {"bench error", error.what(), {}, std::nullopt, {}};
  }
}

nlohmann::json toJson(const FaultedBoot& boot) {
  nlohmann::json json = {{"outcome", boot.outcome}, {"detail", boot.detail}, {"hook", boot.hook}};
  if (boot.hookStatus) {
    json["status"] = *boot.hookStatus;
  }
  for (const BrokenPromise& broken : boot.broken) {
    json["broken"].push_back({{"promise", promiseKey(broken.promise)}, {"access", broken.access}});
  }
  return json;
}

FaultedBoot faultedBootFromJson(const nlohmann::json& json) {
  FaultedBoot boot{json.at("outcome"), json.at("detail"), json.at("hook"), std::nullopt, {}};
  if (json.contains("status")) {
    boot.hookStatus = json.at("status").get<EFI_STATUS>();
  }
  for (const nlohmann::json& broken : json.value("broken", nlohmann::json::array())) {
    boot.broken.push_back({promiseNamed(broken.at("promise")), broken.at("access")});
  }
  return boot;
}

}  // namespace sim
