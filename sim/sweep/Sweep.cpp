#include "sweep/Sweep.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

#include "base/ChildProcess.h"
#include "base/Text.h"
#include "board/BoardFile.h"
#include "bus/PciSpace.h"
#include "devices/I2c.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"
#include "pi/PublishedValues.h"

namespace sim {

namespace {

using nlohmann::json;

struct KindName {
  InjectionKind kind;
  const char* name;
};
constexpr KindName kKindNames[] = {
    {InjectionKind::Allocation, "allocation"}, {InjectionKind::Service, "service"},
    {InjectionKind::I2c, "i2c"},               {InjectionKind::Device, "device"},
    {InjectionKind::Ppi, "ppi"},               {InjectionKind::Variable, "variable"},
};

// The I2C controller of bus 4, where the PMIC is: PCI 0:24.5.
constexpr uint32_t kPmicBusController = pciAddress(0, 24, 5, 0);

// The module's buffers for the variables it reads, in bytes.
struct VariableBuffer {
  const char* name;
  uint32_t bytes;
};
constexpr VariableBuffer kVariableBuffers[] = {{"Setup", 700}, {"MemCeil.", 4}, {"MemoryTypeInformation", 120}};

std::string pciName(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u:%u.%u", address >> 20, (address >> 15) & 0x1F, (address >> 12) & 0x7);
  return text;
}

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

// The step running at a time: a call the module makes inside a step comes after the
// step's start, since every call costs time.
std::string stepAt(const BootResult& boot, uint64_t timeNs) {
  for (const StepRecord& step : boot.steps) {
    if (step.startNs < timeNs && timeNs <= step.endNs) {
      return step.name;
    }
  }
  return "(between steps)";
}

std::string callbackHook(const EFI_GUID& guid) { return "notify " + guidName(guid); }

// The hook running at a time inside a step: the innermost notification callback that
// runs then, or the step itself.
std::string hookAt(Machine& machine, const std::string& step, uint64_t timeNs) {
  std::string hook = step;
  uint64_t latestStart = 0;
  for (const PeiFoundation::CallbackCall& call : machine.pei().callbackCalls()) {
    if (call.startNs <= timeNs && timeNs <= call.endNs && call.startNs >= latestStart) {
      hook = callbackHook(call.guid);
      latestStart = call.startNs;
    }
  }
  return hook;
}

// Each step and each notification callback with the status it returned. A hook that
// ran more than once keeps its first status.
std::map<std::string, std::optional<EFI_STATUS>> hookStatuses(Machine& machine, const BootResult& boot) {
  std::map<std::string, std::optional<EFI_STATUS>> statuses;
  for (const StepRecord& step : boot.steps) {
    statuses.emplace(step.name, step.status);
  }
  for (const PeiFoundation::CallbackCall& call : machine.pei().callbackCalls()) {
    statuses.emplace(callbackHook(call.guid), call.status);
  }
  return statuses;
}

Board withSettings(const Board& board, const std::vector<std::string>& settings) {
  Board faulted = board;
  for (const std::string& setting : settings) {
    applyBoardSetting(faulted, setting);
  }
  return faulted;
}

// --- What the module is defined to do under each fault ----------------------------

// A fault may take away what ended the board's own boot in a power-off or a reset (the
// PMIC reading of the battery gate, the platform record, the engine's answer, a button
// pressed at a given moment), and the boot then hands off. Beyond that, a fault leads
// only to the outcomes the module defines for it.
enum class Outcomes { OrAsTheBoard, Exactly };

void expect(InjectionPoint& point, const Baseline& baseline, std::vector<std::string> outcomes, std::string rule,
            HookStatus status = {}, Outcomes which = Outcomes::OrAsTheBoard) {
  if (which == Outcomes::OrAsTheBoard) {
    for (const char* taken : {"handoff", baseline.outcome.c_str()}) {
      if (std::find(outcomes.begin(), outcomes.end(), taken) == outcomes.end()) {
        outcomes.push_back(taken);
      }
    }
  }
  point.definedOutcomes = std::move(outcomes);
  point.rule = std::move(rule);
  point.hookStatus = status;
}

HookStatus returns(EFI_STATUS status) { return {HookStatus::Kind::Returns, status}; }
const HookStatus kDoesNotReturn{HookStatus::Kind::DoesNotReturn, 0};

// Faults that leave the PMIC unreadable: the battery gate of a low-battery board then
// finds no charging source and powers off.
constexpr const char* kPmicUnreadable =
    "the PMIC cannot be read; on a board with the battery gate the battery reads as empty with no charging source, "
    "and the board powers off";

// Without the hook table the entry fails; the flow then finds only the earlier
// module's table, whose slots are empty, and skips every hook.
constexpr const char* kNoHookTable =
    "the entry fails and publishes no hook table; the flow finds only the earlier, empty one, skips every hook and "
    "hands off";

// The digest check cannot run without its digest buffer or its context: the check
// fails, and a failed check resets the board.
bool digestCheckAllocation(const Baseline::Call& allocation) {
  return allocation.hook == "PostMemoryInit" && allocation.service == "AllocatePool" &&
         (allocation.request == "0x20 bytes" || allocation.request == "0x70 bytes");
}

void addAllocationPoints(const Baseline& baseline, std::vector<InjectionPoint>& points) {
  for (size_t i = 0; i < baseline.allocations.size(); i++) {
    const Baseline::Call& allocation = baseline.allocations[i];
    std::string n = std::to_string(i + 1);
    InjectionPoint point{InjectionKind::Allocation,
                         "allocation " + n + " fails (" + allocation.service + " " + allocation.request + " in " +
                             allocation.hook + ")",
                         {"faults.fail_allocation=" + n}, {}, allocation.hook, {}, {}};
    if (digestCheckAllocation(allocation)) {
      expect(point, baseline, {"reset"},
             "without its digest buffer or context the digest check fails, and the board resets inside PostMemoryInit",
             kDoesNotReturn, Outcomes::Exactly);
    } else if (allocation.hook == "entry") {
      expect(point, baseline, {"handoff"}, std::string("no pool for the hook table: ") + kNoHookTable,
             returns(published::EFI_OUT_OF_RESOURCES), Outcomes::Exactly);
    } else if (allocation.hook == "PreMemoryInit" && allocation.callInHook == 1) {
      expect(point, baseline, {},
             "without its \"Setup\" buffer PreMemoryInit returns EFI_OUT_OF_RESOURCES before any hardware access and "
             "creates no platform record",
             returns(published::EFI_OUT_OF_RESOURCES));
    } else if (allocation.hook == "notify EFI_PEI_SMBUS_PPI" && allocation.callInHook == 1) {
      expect(point, baseline, {},
             "without its \"Setup\" buffer the SMBus callback returns EFI_OUT_OF_RESOURCES and writes nothing to the "
             "SMBus device",
             returns(published::EFI_OUT_OF_RESOURCES));
    } else {
      expect(point, baseline, {}, "the allocation has a fallback; the hook returns what it returns without the fault");
    }
    points.push_back(std::move(point));
  }
}

// What each failing service call gives, by the hook that made it. A rule names the
// hook, the service and, where it matters, which of the hook's calls of it.
struct ServiceRule {
  const char* hook;
  Service service;
  uint32_t callInHook;  // 0: any
  std::vector<std::string> outcomes;
  Outcomes which;
  bool returnsTheFailure;  // the hook returns the failed call's status
  std::optional<EFI_STATUS> status;
  const char* rule;
};

const std::vector<ServiceRule>& serviceRules() {
  static const std::vector<ServiceRule> rules = {
      {"entry", Service::LocatePpi, 1, {"handoff"}, Outcomes::Exactly, false, published::EFI_INVALID_PARAMETER,
       "without the earlier instance's descriptor the re-install is refused with EFI_INVALID_PARAMETER, which the "
       "entry returns; the flow finds only the earlier, empty table, skips every hook and hands off"},
      {"entry", Service::ReInstallPpi, 1, {"handoff"}, Outcomes::Exactly, true, std::nullopt,
       "the entry returns the status of ReInstallPpi; the flow finds only the earlier, empty table, skips every "
       "hook and hands off"},
      {"PreMemoryInit", Service::NotifyPpi, 1, {}, Outcomes::OrAsTheBoard, true, std::nullopt,
       "PreMemoryInit returns the status of the notification it registers for \"Setup\""},
      {"notify EFI_PEI_END_OF_PEI_PHASE_PPI", Service::GetBootMode, 1, {}, Outcomes::OrAsTheBoard, true, std::nullopt,
       "the End-of-PEI callback returns the status of GetBootMode"},
      // The first HOB-list lookup of these hooks is their search for the platform
      // record: without a HOB list there is none.
      {"EarlyPlatformInit", Service::GetHobList, 1, {}, Outcomes::OrAsTheBoard, false, published::EFI_NOT_FOUND,
       "without the HOB list EarlyPlatformInit finds no platform record and returns EFI_NOT_FOUND before any "
       "hardware access"},
      {"notify EFI_PEI_SMBUS_PPI", Service::GetHobList, 1, {}, Outcomes::OrAsTheBoard, false, published::EFI_NOT_FOUND,
       "without the HOB list the SMBus callback finds no platform record and returns EFI_NOT_FOUND"},
      {"BuildPlatformHobs", Service::GetHobList, 1, {}, Outcomes::OrAsTheBoard, false, published::EFI_UNSUPPORTED,
       "without the HOB list BuildPlatformHobs finds no platform record and returns EFI_UNSUPPORTED, building no HOB"},
      {"notify EFI_PEI_END_OF_PEI_PHASE_PPI", Service::GetHobList, 1, {}, Outcomes::OrAsTheBoard, false,
       published::EFI_UNSUPPORTED,
       "without the HOB list the End-of-PEI callback finds no platform record and returns EFI_UNSUPPORTED after the "
       "GDT step"},
  };
  return rules;
}

// Of the calls of one service with the same arguments in one hook (the HOB-list
// lookups of every PMIC access, the stalls of a poll), the sweep fails the first few
// unless it is asked to fail every call.
constexpr uint32_t kRepeatedCallsFailed = 3;

std::string ordinal(uint32_t n) {
  const char* suffix = n % 100 / 10 == 1 ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

void addServicePoints(const Baseline& baseline, bool everyCall, std::vector<InjectionPoint>& points) {
  std::map<std::string, uint32_t> callsOf;
  std::map<std::tuple<std::string, std::string, std::string>, uint32_t> repeats;
  for (const Baseline::Call& call : baseline.serviceCalls) {
    std::string n = std::to_string(++callsOf[call.service]);
    if (++repeats[{call.hook, call.service, call.request}] > kRepeatedCallsFailed && !everyCall) {
      continue;
    }
    Service service = *serviceNamed(call.service);
    std::string arguments = call.request.empty() ? "" : call.request + ", ";
    InjectionPoint point{InjectionKind::Service,
                         call.service + " call " + n + " fails (" + arguments + ordinal(call.callInHook) + " in " +
                             call.hook + ")",
                         {"faults.fail_service=[\"" + call.service + "@" + n + "\"]"}, {}, call.hook, {}, {}};
    const ServiceRule* match = nullptr;
    for (const ServiceRule& rule : serviceRules()) {
      if (call.hook == rule.hook && service == rule.service && (rule.callInHook == 0 || rule.callInHook == call.callInHook)) {
        match = &rule;
      }
    }
    if (match != nullptr) {
      HookStatus status = returns(match->returnsTheFailure ? defaultFailure(service) : *match->status);
      expect(point, baseline, match->outcomes, match->rule, status, match->which);
    } else {
      expect(point, baseline, {},
             "the failure is not examined or has a fallback; the hook returns what it returns without the fault");
    }
    points.push_back(std::move(point));
  }
}

void addI2cPoints(const Baseline& baseline, bool everyByte, std::vector<InjectionPoint>& points) {
  for (const auto& [device, bytes] : baseline.i2cDevices) {
    uint32_t last = everyByte ? bytes : std::min<uint32_t>(bytes, 1);
    for (uint32_t n = 1; n <= last; n++) {
      InjectionPoint point{InjectionKind::I2c,
                           "I2C " + device + (n == 1 ? " never acknowledges" : " stops acknowledging at byte " +
                                                                                   std::to_string(n)),
                           {"faults.i2c_stop_acknowledging=[\"" + device + "@" + std::to_string(n) + "\"]"}, {}, {},
                           {}, {}};
      if (device.starts_with("4:")) {
        expect(point, baseline, {"power-off"}, kPmicUnreadable);
      } else {
        expect(point, baseline, {}, "a transfer that is not acknowledged fails with an error; the boot goes on");
      }
      points.push_back(std::move(point));
    }
  }
}

void addDevicePoints(const Baseline& baseline, std::vector<InjectionPoint>& points) {
  struct Fixed {
    const char* label;
    const char* setting;
    bool pmicUnreadable;
    std::optional<EFI_STATUS> status;  // what the hook meeting it returns, when it is not as without the fault
  };
  static const Fixed kFixed[] = {
      {"the bus-4 semaphore is never granted", "semaphore.never_granted=true", true, std::nullopt},
      {"a battery-voltage conversion never finishes", "pmic.conversion_never_ends=true", true, std::nullopt},
      {"the charging-source detection never finishes", "pmic.detection_never_ends=true", true, std::nullopt},
      {"the engine never answers the size request", "engine.never_answers=size", false, std::nullopt},
      {"the engine never answers the init-done message", "engine.never_answers=message", false,
       published::EFI_UNSUPPORTED},
      {"the engine fails the size request", "engine.fails=before-size", false, std::nullopt},
      {"the engine fails after the init-done message", "engine.fails=after-message", false, published::EFI_UNSUPPORTED},
      {"the RTC is stuck in an update", "rtc.stuck=true", false, std::nullopt},
  };
  for (const Fixed& fixed : kFixed) {
    InjectionPoint point{InjectionKind::Device, fixed.label, {fixed.setting}, {}, {}, {}, {}};
    if (fixed.pmicUnreadable) {
      expect(point, baseline, {"power-off"}, std::string("the wait is bounded; ") + kPmicUnreadable);
    } else if (fixed.status) {
      expect(point, baseline, {}, "the wait is bounded: the hook gives up with " + statusName(*fixed.status) +
                                      " and the boot goes on",
             returns(*fixed.status));
    } else {
      expect(point, baseline, {}, "the wait is bounded: the hook gives up with its error value and the boot goes on");
    }
    points.push_back(std::move(point));
  }
  for (uint32_t function : baseline.pciFunctions) {
    InjectionPoint point{InjectionKind::Device, "configuration space of " + pciName(function) + " reads all ones",
                         {"faults.pci_all_ones=[\"" + pciName(function) + "\"]"}, {}, {}, {}, {}};
    if (function == kPmicBusController) {
      expect(point, baseline, {"power-off"}, std::string("the PMIC bus controller is absent; ") + kPmicUnreadable);
    } else {
      expect(point, baseline, {}, "a function that answers all ones is treated as absent; the boot goes on");
    }
    points.push_back(std::move(point));
  }
}

void addPpiPoints(const Baseline& baseline, std::vector<InjectionPoint>& points) {
  static constexpr std::pair<const char*, const char*> kPpis[] = {
      {"variables", "ppis.variables=false"},
      {"stall", "ppis.stall=false"},
      {"PCD", "ppis.pcd=false"},
      {"SMBus", "ppis.smbus=false"},
  };
  for (const auto& [name, setting] : kPpis) {
    InjectionPoint point{InjectionKind::Ppi, std::string("the ") + name + " service is missing", {setting}, {}, {}, {}, {}};
    expect(point, baseline, {}, "a service of another module that is missing is done without");
    points.push_back(std::move(point));
  }
}

std::string variableSetting(const std::string& name, uint32_t bytes) {
  if (name == "Setup") {
    return "variables.setup_size=" + std::to_string(bytes);
  }
  std::string key = name == "MemCeil." ? "variables.memceil" : "variables.memory_type_information";
  return key + "=\"" + std::string(2 * bytes, '0') + "\"";
}

void addVariablePoints(const Baseline& baseline, std::vector<InjectionPoint>& points) {
  for (const VariableBuffer& buffer : kVariableBuffers) {
    std::string name = buffer.name;
    if (std::find(baseline.variables.begin(), baseline.variables.end(), name) != baseline.variables.end()) {
      InjectionPoint point{InjectionKind::Variable, "\"" + name + "\" is missing",
                           {"variables.absent=[\"" + name + "\"]"}, {}, {}, {}, {}};
      expect(point, baseline, {}, "a missing variable gives the defaults");
      points.push_back(std::move(point));
    }
    InjectionPoint point{InjectionKind::Variable,
                         "\"" + name + "\" of " + std::to_string(buffer.bytes + 1) + " bytes, one more than the buffer",
                         {variableSetting(name, buffer.bytes + 1)}, {}, {}, {}, {}};
    expect(point, baseline, {}, "a variable too large for the buffer cannot be read and gives the defaults");
    points.push_back(std::move(point));
  }
}

// --- One point in a child process --------------------------------------------------

json bootPoint(const Board& board, const InjectionPoint& point, const Baseline& baseline) {
  json result;
  try {
    Board faulted = withSettings(board, point.settings);
    Machine machine(faulted);
    BootResult boot = runBoot(machine);
    result["outcome"] = outcomeName(boot.outcome);
    result["detail"] = boot.detail;
    // The fault is met where the bench injected it, or else where the boot first did
    // something else than without it.
    std::optional<Divergence> met = firstInjectedFault(machine.trace().entries());
    if (!met) {
      met = divergence(baseline.trace, machine.trace().entries());
    }
    if (met->step == "(no change)") {
      result["hook"] = met->step;
    } else {
      std::string hook = hookAt(machine, met->step, met->timeNs);
      result["hook"] = hook;
      std::map<std::string, std::optional<EFI_STATUS>> statuses = hookStatuses(machine, boot);
      if (auto status = statuses.find(hook); status != statuses.end() && status->second) {
        result["status"] = *status->second;
      }
    }
  } catch (const BoardError& error) {
    result["outcome"] = "bench error";
    result["detail"] = std::string("the point cannot be set up: ") + error.what();
  } catch (const BenchError& error) {
    result["outcome"] = "bench error";
    result["detail"] = error.what();
  }
  return result;
}

struct Child {
  pid_t pid;
  size_t index;
  int resultFd;
  int errorFd;
  std::string result;
  std::string errors;
  std::chrono::steady_clock::time_point deadline;
  bool timedOut = false;
};

// Reads what is there; false once the other end is closed.
bool drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got < 0 && errno == EAGAIN;
  }
}

Child launch(const Board& board, const InjectionPoint& point, const Baseline& baseline, size_t index,
             uint32_t timeoutSeconds) {
  int resultPipe[2];
  int errorPipe[2];
  if (pipe(resultPipe) != 0 || pipe(errorPipe) != 0) {
    throw BenchError(std::string("sweep: cannot create a pipe: ") + std::strerror(errno));
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    throw BenchError(std::string("sweep: cannot fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    close(resultPipe[0]);
    close(errorPipe[0]);
    dup2(errorPipe[1], STDERR_FILENO);
    std::string text = bootPoint(board, point, baseline).dump();
    sendResultAndExit(resultPipe[1], text);
  }
  close(resultPipe[1]);
  close(errorPipe[1]);
  for (int fd : {resultPipe[0], errorPipe[0]}) {
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  return {pid, index, resultPipe[0], errorPipe[0], {}, {}, std::chrono::steady_clock::now() +
                                                           std::chrono::seconds(timeoutSeconds)};
}

std::string firstLine(const std::string& text) {
  size_t start = text.find_first_not_of("=\n ");
  if (start == std::string::npos) {
    return {};
  }
  return text.substr(start, text.find('\n', start) - start);
}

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

PointResult finish(Child& child, int status, const InjectionPoint& point, const Baseline& baseline) {
  PointResult row{point, {}, {}, {}, std::nullopt, {}, false, {}};
  if (child.timedOut) {
    row.outcome = "host timeout";
    row.detail = "the boot used more host time than the sweep allows";
  } else if (WIFSIGNALED(status)) {
    row.outcome = "crash";
    row.detail = std::string("signal ") + strsignal(WTERMSIG(status)) + ": " + firstLine(child.errors);
  } else if (WEXITSTATUS(status) != 0 || child.result.empty()) {
    row.outcome = "crash";
    row.detail = "exit status " + std::to_string(WEXITSTATUS(status)) + ": " + firstLine(child.errors);
  } else {
    json result = json::parse(child.result);
    row.outcome = result.at("outcome").get<std::string>();
    row.detail = result.at("detail").get<std::string>();
    row.hook = result.value("hook", "");
    if (result.contains("status")) {
      row.hookStatus = result.at("status").get<EFI_STATUS>();
    }
  }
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

}  // namespace

const char* kindName(InjectionKind kind) {
  for (const KindName& entry : kKindNames) {
    if (entry.kind == kind) {
      return entry.name;
    }
  }
  return "?";
}

InjectionKind kindNamed(const std::string& name) {
  std::string names;
  for (const KindName& entry : kKindNames) {
    if (name == entry.name) {
      return entry.kind;
    }
    names += names.empty() ? entry.name : std::string(", ") + entry.name;
  }
  throw BoardError("'" + name + "' is not a kind of injection: " + names);
}

const std::vector<InjectionKind>& allKinds() {
  static const std::vector<InjectionKind> kinds = [] {
    std::vector<InjectionKind> all;
    for (const KindName& entry : kKindNames) {
      all.push_back(entry.kind);
    }
    return all;
  }();
  return kinds;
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
      return (without->second ? statusName(*without->second) : std::string("does not return")) + ", as without the fault";
    }
  }
  return {};
}

size_t SweepResult::defects() const {
  return static_cast<size_t>(std::count_if(points.begin(), points.end(), [](const PointResult& p) { return !p.defined; }));
}

Baseline runBaseline(const Board& board) {
  Baseline baseline;
  Machine machine(board);
  machine.pei().faults().keepLog();
  BootResult boot = runBoot(machine);
  baseline.outcome = outcomeName(boot.outcome);
  baseline.hookStatuses = hookStatuses(machine, boot);
  // Before the buses are brought up to date below, which may add transfers.
  baseline.trace = machine.trace().entries();
  std::set<uint32_t> functions;
  Trace::Reader reader(baseline.trace);
  for (const TraceEntry* access = reader.next(); access != nullptr; access = reader.next()) {
    if (access->pci != kNoPciAddress) {
      functions.insert(access->pci & ~0xFFFu);
    }
  }
  // The module's calls of each service, as the fault layer logged them (the trace also
  // holds the calls of the flow and of other modules), with the hook that made each.
  std::map<std::pair<std::string, std::string>, uint32_t> callsInHook;
  for (const ServiceFaultLayer::LoggedCall& logged : machine.pei().faults().log()) {
    std::string hook = hookAt(machine, stepAt(boot, logged.timeNs), logged.timeNs);
    std::string service = serviceName(logged.service);
    Baseline::Call call{service, logged.detail, hook, ++callsInHook[{hook, service}]};
    bool allocation = logged.service == Service::AllocatePool || logged.service == Service::AllocatePages;
    (allocation ? baseline.allocations : baseline.serviceCalls).push_back(std::move(call));
  }
  for (const I2cControllers::TargetBytes& target : machine.i2c().targetBytes()) {
    if (target.bytes > 0) {
      baseline.i2cDevices.push_back({std::to_string(target.bus) + ":" + hex(target.address, 2), target.bytes});
    }
  }
  baseline.pciFunctions.assign(functions.begin(), functions.end());
  for (const VariableSpec& variable : board.variables) {
    baseline.variables.push_back(narrow(variable.name));
  }
  return baseline;
}

std::vector<InjectionPoint> injectionPoints(const Baseline& baseline, const SweepOptions& options) {
  std::vector<InjectionPoint> points;
  for (InjectionKind kind : options.kinds) {
    switch (kind) {
      case InjectionKind::Allocation: addAllocationPoints(baseline, points); break;
      case InjectionKind::Service: addServicePoints(baseline, options.everyServiceCall, points); break;
      case InjectionKind::I2c: addI2cPoints(baseline, options.everyI2cByte, points); break;
      case InjectionKind::Device: addDevicePoints(baseline, points); break;
      case InjectionKind::Ppi: addPpiPoints(baseline, points); break;
      case InjectionKind::Variable: addVariablePoints(baseline, points); break;
    }
  }
  return points;
}

SweepResult sweep(const Board& board, const SweepOptions& options) {
  SweepResult result{board.name, runBaseline(board), {}};
  std::vector<InjectionPoint> points = injectionPoints(result.baseline, options);
  std::vector<std::optional<PointResult>> rows(points.size());
  std::vector<Child> running;
  size_t next = 0;
  size_t done = 0;
  size_t defects = 0;
  unsigned jobs = std::max(1u, options.jobs);
  while (done < points.size()) {
    while (running.size() < jobs && next < points.size()) {
      running.push_back(launch(board, points[next], result.baseline, next, options.hostTimeoutSeconds));
      next++;
    }
    std::vector<pollfd> fds;
    for (const Child& child : running) {
      fds.push_back({child.resultFd, POLLIN, 0});
      fds.push_back({child.errorFd, POLLIN, 0});
    }
    poll(fds.data(), fds.size(), 100);
    auto now = std::chrono::steady_clock::now();
    for (auto child = running.begin(); child != running.end();) {
      bool resultOpen = drain(child->resultFd, child->result);
      bool errorOpen = drain(child->errorFd, child->errors);
      if (now > child->deadline && !child->timedOut) {
        child->timedOut = true;
        kill(child->pid, SIGKILL);
      }
      if (resultOpen || errorOpen) {
        ++child;
        continue;
      }
      int status = 0;
      waitpid(child->pid, &status, 0);
      close(child->resultFd);
      close(child->errorFd);
      PointResult row = finish(*child, status, points[child->index], result.baseline);
      defects += row.defined ? 0 : 1;
      rows[child->index] = std::move(row);
      done++;
      if (options.progress) {
        options.progress(done, points.size(), defects);
      }
      child = running.erase(child);
    }
  }
  for (auto& row : rows) {
    result.points.push_back(std::move(*row));
  }
  return result;
}

}  // namespace sim
