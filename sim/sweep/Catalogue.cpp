// The catalogue of fault points: each point at which the sweep injects a fault into a
// board's boot, found from what the baseline boot did, and what the module is defined
// to do under that fault (the rule).
#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "board/BoardFile.h"
#include "board/ServiceBoard.h"
#include "bus/PciSpace.h"
#include "pi/PublishedValues.h"
#include "sweep/Sweep.h"

namespace sim {

namespace {

struct KindName {
  InjectionKind kind;
  const char* name;
};
constexpr KindName kKindNames[] = {
    {InjectionKind::Allocation, "allocation"},
    {InjectionKind::Service, "service"},
    {InjectionKind::I2c, "i2c"},
    {InjectionKind::Device, "device"},
    {InjectionKind::Ppi, "ppi"},
    {InjectionKind::Variable, "variable"},
};

// The I2C controller of bus 4, where the PMIC is: PCI 0:24.5; the engine: PCI 0:26.0.
constexpr uint32_t kPmicBusController = pciAddress(0, 24, 5, 0);
constexpr uint32_t kEngineFunction = pciAddress(0, 26, 0, 0);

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

// --- What the module is defined to do under each fault ----------------------------

HookStatus returns(EFI_STATUS status) { return {HookStatus::Kind::Returns, status}; }
const HookStatus kAsWithoutFault{};
const HookStatus kDoesNotReturn{HookStatus::Kind::DoesNotReturn, 0};

// The fault leaves what ended the board's own boot: it ends as the board's does.
const AllowedOutcomes kAsTheBoard{};

// Only what the fault itself leads to, whatever ended the board's own boot.
AllowedOutcomes only(const char* outcome) { return {{outcome}, false, {}, {}}; }

// The board's own outcome, or a handoff where the fault takes away what ended it.
AllowedOutcomes asTheBoardOrHandoff(std::vector<std::string> takenAway, const char* because) {
  return {{}, true, std::move(takenAway), because};
}

// How a fault takes away the power-off or the reset that ended a board's own boot.
constexpr const char* kNoRecordLater =
    "without the platform record the later hooks skip the battery gate, the power events and the power-button check";
constexpr const char* kPowerButtonMoved = "the boot reaches the power-button check at another moment than the press";
constexpr const char* kEngineSilent =
    "the reset was the engine's request, which a silent or failed engine does not make";

// Faults that leave the PMIC unreadable: a board with the battery gate then finds the
// battery empty with no charging source and powers off; a power-off of the board's
// own that came from what the PMIC reports, or from a power button pressed while the
// boot waited on the PMIC, is taken away.
const AllowedOutcomes kPmicUnreadable{
    {"power-off"},
    true,
    {"power-off"},
    "it came from what the PMIC reports (a low battery, a power event), or the boot, no longer waiting on the PMIC, "
    "passes the power-button check before the press"};

// Without the hook table the entry fails; the flow then finds only the earlier
// module's table, whose slots are empty, skips every hook and hands off.
Rule noHookTable(std::string cause, HookStatus status) {
  return {std::move(cause) + "; the flow finds only the earlier, empty hook table and skips every hook",
          only("handoff"),
          status,
          {Promise::NoPpi}};
}

// The digest check cannot run without its digest buffer or its context: the check
// fails, and a failed check resets the board.
bool digestCheckAllocation(const Baseline::Call& allocation) {
  return allocation.hook == "PostMemoryInit" && allocation.service == "AllocatePool" &&
         (allocation.request == "0x20 bytes" || allocation.request == "0x70 bytes");
}

Rule allocationRule(const Baseline::Call& allocation) {
  if (digestCheckAllocation(allocation)) {
    return {"without its digest buffer or context the digest check fails, and a failed check resets the board",
            only("reset"),
            kDoesNotReturn,
            {Promise::NoPpi}};
  }
  if (allocation.hook == "entry") {
    return noHookTable("no pool for the hook table", returns(published::EFI_OUT_OF_RESOURCES));
  }
  if (allocation.hook == "PreMemoryInit" && allocation.callInHook == 1) {
    return {"PreMemoryInit has no \"Setup\" buffer and gives up before the platform record and the engine's PPI",
            asTheBoardOrHandoff({"power-off", "reset"},
                                "without the platform record the later hooks skip the battery gate, the power events "
                                "and the power-button check, and without the engine's PPI the engine's reset request "
                                "is never made"),
            returns(published::EFI_OUT_OF_RESOURCES),
            {Promise::NoHardwareAccess, Promise::NoHob, Promise::NoPpi}};
  }
  if (allocation.hook == "notify EFI_PEI_SMBUS_PPI" && allocation.callInHook == 1) {
    return {"the SMBus callback has no \"Setup\" buffer",
            kAsTheBoard,
            returns(published::EFI_OUT_OF_RESOURCES),
            {Promise::NoHardwareAccess, Promise::NoSmbusDeviceWrite}};
  }
  return {"the allocation has a fallback", kAsTheBoard, kAsWithoutFault, {}};
}

void addAllocationPoints(const Baseline& baseline, std::vector<InjectionPoint>& points) {
  for (size_t i = 0; i < baseline.allocations.size(); i++) {
    const Baseline::Call& allocation = baseline.allocations[i];
    std::string n = std::to_string(i + 1);
    points.push_back({InjectionKind::Allocation,
                      "allocation " + n + " fails (" + allocation.service + " " + allocation.request + " in " +
                          allocation.hook + ")",
                      {"faults.fail_allocation=" + n},
                      allocation.hook,
                      allocationRule(allocation)});
  }
}

// What each failing service call gives, by the hook that made it. A rule names the
// hook, the service and, where it matters, which of the hook's calls of it or its
// arguments.
struct ServiceRule {
  const char* hook;
  Service service;
  uint32_t callInHook;               // 0: any
  const char* request;               // the call's arguments as the baseline names them; nullptr: any
  bool returnsTheFailure;            // the hook returns the failed call's status
  std::optional<EFI_STATUS> status;  // else it returns this (empty: as without the fault)
  AllowedOutcomes outcomes;
  std::vector<Promise> promises;
  const char* cause;
};

const std::vector<ServiceRule>& serviceRules() {
  static const std::vector<ServiceRule> rules = {
      {"entry",
       Service::LocatePpi,
       1,
       nullptr,
       false,
       published::EFI_INVALID_PARAMETER,
       only("handoff"),
       {Promise::NoPpi},
       "without the earlier instance's descriptor the re-install of the hook table is refused; the flow finds only "
       "the earlier, empty hook table and skips every hook"},
      {"entry",
       Service::ReInstallPpi,
       1,
       nullptr,
       true,
       std::nullopt,
       only("handoff"),
       {Promise::NoPpi},
       "the hook table is not re-installed; the flow finds only the earlier, empty hook table and skips every hook"},
      {"PreMemoryInit",
       Service::NotifyPpi,
       1,
       nullptr,
       true,
       std::nullopt,
       kAsTheBoard,
       {},
       "PreMemoryInit returns the status of the notification \"Setup\" asks for"},
      // The platform record: a GUID HOB of 0xF1 bytes of data.
      {"PreMemoryInit",
       Service::CreateHob,
       0,
       "type 0x4, 0x109 bytes",
       false,
       std::nullopt,
       asTheBoardOrHandoff({"power-off"}, kNoRecordLater),
       {},
       "PreMemoryInit has no room for the platform record and goes on without it"},
      {"PreMemoryInit",
       Service::InstallPpi,
       0,
       "ENGINE_UMA_PPI",
       false,
       std::nullopt,
       asTheBoardOrHandoff({"reset"}, "without the engine's PPI the engine's reset request is never made"),
       {},
       "the engine's UMA PPI is not installed, and the flow does not negotiate with the engine"},
      {"notify EFI_PEI_END_OF_PEI_PHASE_PPI",
       Service::GetBootMode,
       1,
       nullptr,
       true,
       std::nullopt,
       kAsTheBoard,
       {},
       "the End-of-PEI callback returns the status of GetBootMode"},
      // The first HOB-list lookup of these hooks is their search for the platform
      // record: without a HOB list there is none.
      {"EarlyPlatformInit",
       Service::GetHobList,
       1,
       nullptr,
       false,
       published::EFI_NOT_FOUND,
       asTheBoardOrHandoff({"power-off"}, kNoRecordLater),
       {Promise::NoHardwareAccess},
       "without the HOB list EarlyPlatformInit finds no platform record"},
      {"notify EFI_PEI_SMBUS_PPI",
       Service::GetHobList,
       1,
       nullptr,
       false,
       published::EFI_NOT_FOUND,
       kAsTheBoard,
       {Promise::NoHardwareAccess, Promise::NoSmbusDeviceWrite},
       "without the HOB list the SMBus callback finds no platform record"},
      {"BuildPlatformHobs",
       Service::GetHobList,
       1,
       nullptr,
       false,
       published::EFI_UNSUPPORTED,
       asTheBoardOrHandoff({"power-off"}, "BuildPlatformHobs returns before its power-button check"),
       {Promise::NoHardwareAccess, Promise::NoHob},
       "without the HOB list BuildPlatformHobs finds no platform record"},
      {"notify EFI_PEI_END_OF_PEI_PHASE_PPI",
       Service::GetHobList,
       1,
       nullptr,
       false,
       published::EFI_UNSUPPORTED,
       kAsTheBoard,
       {Promise::NoHardwareAccess},
       "without the HOB list the End-of-PEI callback finds no platform record after the GDT step"},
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

Rule serviceRule(const Baseline::Call& call, Service service) {
  for (const ServiceRule& rule : serviceRules()) {
    if (call.hook == rule.hook && service == rule.service &&
        (rule.callInHook == 0 || rule.callInHook == call.callInHook) &&
        (rule.request == nullptr || call.request == rule.request)) {
      HookStatus status = rule.returnsTheFailure ? returns(defaultFailure(service))
                          : rule.status          ? returns(*rule.status)
                                                 : kAsWithoutFault;
      return {rule.cause, rule.outcomes, status, rule.promises};
    }
  }
  return {"the failure is not examined or has a fallback", kAsTheBoard, kAsWithoutFault, {}};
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
    points.push_back(
        {InjectionKind::Service,
         call.service + " call " + n + " fails (" + arguments + ordinal(call.callInHook) + " in " + call.hook + ")",
         {"faults.fail_service=[\"" + call.service + "@" + n + "\"]"},
         call.hook,
         serviceRule(call, service)});
  }
}

void addI2cPoints(const Baseline& baseline, bool everyByte, std::vector<InjectionPoint>& points) {
  for (const auto& [device, bytes] : baseline.i2cDevices) {
    uint32_t last = everyByte ? bytes : std::min<uint32_t>(bytes, 1);
    for (uint32_t n = 1; n <= last; n++) {
      Rule rule =
          device.starts_with("4:")
              ? Rule{"the PMIC cannot be read", kPmicUnreadable, kAsWithoutFault, {}}
              : Rule{"a transfer that is not acknowledged fails with an error", kAsTheBoard, kAsWithoutFault, {}};
      points.push_back(
          {InjectionKind::I2c,
           "I2C " + device + (n == 1 ? " never acknowledges" : " stops acknowledging at byte " + std::to_string(n)),
           {"faults.i2c_stop_acknowledging=[\"" + device + "@" + std::to_string(n) + "\"]"},
           {},
           std::move(rule)});
    }
  }
}

void addDevicePoints(const Baseline& baseline, std::vector<InjectionPoint>& points) {
  // What a wait that never ends gives: the hook gives up, with its error value or
  // the status given here.
  struct Wait {
    const char* label;
    const char* setting;
    const char* cause;
    AllowedOutcomes outcomes;
    std::optional<EFI_STATUS> status;  // what the hook meeting it returns, when it is not as without the fault
  };
  constexpr const char* kPmicWait = "the wait on the PMIC is bounded and gives up, and the PMIC cannot be read";
  constexpr const char* kEngineWait = "the wait on the engine is bounded and gives up";
  const AllowedOutcomes engineSilent = asTheBoardOrHandoff({"reset"}, kEngineSilent);
  const Wait kWaits[] = {
      {"the bus-4 semaphore is never granted", "semaphore.never_granted=true", kPmicWait, kPmicUnreadable,
       std::nullopt},
      {"a battery-voltage conversion never finishes", "pmic.conversion_never_ends=true", kPmicWait, kPmicUnreadable,
       std::nullopt},
      {"the charging-source detection never finishes", "pmic.detection_never_ends=true", kPmicWait, kPmicUnreadable,
       std::nullopt},
      {"the engine never answers the size request", "engine.never_answers=size", kEngineWait, engineSilent,
       std::nullopt},
      {"the engine never answers the init-done message", "engine.never_answers=message", kEngineWait, engineSilent,
       published::EFI_UNSUPPORTED},
      {"the engine fails the size request", "engine.fails=before-size", kEngineWait, engineSilent, std::nullopt},
      {"the engine fails after the init-done message", "engine.fails=after-message", kEngineWait, engineSilent,
       published::EFI_UNSUPPORTED},
      {"the RTC is stuck in an update", "rtc.stuck=true", "the wait on the RTC is bounded and gives up",
       asTheBoardOrHandoff({"power-off"}, kPowerButtonMoved), std::nullopt},
  };
  for (const Wait& wait : kWaits) {
    points.push_back({InjectionKind::Device,
                      wait.label,
                      {wait.setting},
                      {},
                      {wait.cause, wait.outcomes, wait.status ? returns(*wait.status) : kAsWithoutFault, {}}});
  }
  for (uint32_t function : baseline.pciFunctions) {
    Rule rule = function == kPmicBusController ? Rule{"the PMIC bus controller is absent, and the PMIC cannot be read",
                                                      kPmicUnreadable,
                                                      kAsWithoutFault,
                                                      {}}
                : function == kEngineFunction
                    ? Rule{"the engine is absent", engineSilent, kAsWithoutFault, {}}
                    : Rule{"a function that answers all ones is treated as absent", kAsTheBoard, kAsWithoutFault, {}};
    points.push_back({InjectionKind::Device,
                      "configuration space of " + pciName(function) + " reads all ones",
                      {"faults.pci_all_ones=[\"" + pciName(function) + "\"]"},
                      {},
                      std::move(rule)});
  }
}

void addPpiPoints(std::vector<InjectionPoint>& points) {
  static constexpr std::pair<const char*, const char*> kPpis[] = {
      {"variables", "ppis.variables=false"},
      {"stall", "ppis.stall=false"},
      {"PCD", "ppis.pcd=false"},
      {"SMBus", "ppis.smbus=false"},
  };
  for (const auto& [name, setting] : kPpis) {
    points.push_back(
        {InjectionKind::Ppi,
         std::string("the ") + name + " service is missing",
         {setting},
         {},
         {"a service of another module that is missing is done without", kAsTheBoard, kAsWithoutFault, {}}});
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
      points.push_back({InjectionKind::Variable,
                        "\"" + name + "\" is missing",
                        {"variables.absent=[\"" + name + "\"]"},
                        {},
                        {"a missing variable gives the defaults", kAsTheBoard, kAsWithoutFault, {}}});
    }
    points.push_back({InjectionKind::Variable,
                      "\"" + name + "\" of " + std::to_string(buffer.bytes + 1) + " bytes, one more than the buffer",
                      {variableSetting(name, buffer.bytes + 1)},
                      {},
                      {"a variable too large for the buffer cannot be read and gives the defaults",
                       kAsTheBoard,
                       kAsWithoutFault,
                       {}}});
  }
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

std::vector<InjectionPoint> injectionPoints(const Baseline& baseline, const SweepOptions& options) {
  std::vector<InjectionPoint> points;
  for (InjectionKind kind : options.kinds) {
    switch (kind) {
      case InjectionKind::Allocation: addAllocationPoints(baseline, points); break;
      case InjectionKind::Service: addServicePoints(baseline, options.everyServiceCall, points); break;
      case InjectionKind::I2c: addI2cPoints(baseline, options.everyI2cByte, points); break;
      case InjectionKind::Device: addDevicePoints(baseline, points); break;
      case InjectionKind::Ppi: addPpiPoints(points); break;
      case InjectionKind::Variable: addVariablePoints(baseline, points); break;
    }
  }
  return points;
}

}  // namespace sim
