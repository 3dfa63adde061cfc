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
#include "pi/Names.h"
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
    InjectionPoint point{
        InjectionKind::Allocation,
        "allocation " + n + " fails (" + allocation.service + " " + allocation.request + " in " + allocation.hook + ")",
        {"faults.fail_allocation=" + n},
        {},
        allocation.hook,
        {},
        {}};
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
      {"entry",
       Service::LocatePpi,
       1,
       {"handoff"},
       Outcomes::Exactly,
       false,
       published::EFI_INVALID_PARAMETER,
       "without the earlier instance's descriptor the re-install is refused with EFI_INVALID_PARAMETER, which the "
       "entry returns; the flow finds only the earlier, empty table, skips every hook and hands off"},
      {"entry",
       Service::ReInstallPpi,
       1,
       {"handoff"},
       Outcomes::Exactly,
       true,
       std::nullopt,
       "the entry returns the status of ReInstallPpi; the flow finds only the earlier, empty table, skips every "
       "hook and hands off"},
      {"PreMemoryInit",
       Service::NotifyPpi,
       1,
       {},
       Outcomes::OrAsTheBoard,
       true,
       std::nullopt,
       "PreMemoryInit returns the status of the notification it registers for \"Setup\""},
      {"notify EFI_PEI_END_OF_PEI_PHASE_PPI",
       Service::GetBootMode,
       1,
       {},
       Outcomes::OrAsTheBoard,
       true,
       std::nullopt,
       "the End-of-PEI callback returns the status of GetBootMode"},
      // The first HOB-list lookup of these hooks is their search for the platform
      // record: without a HOB list there is none.
      {"EarlyPlatformInit",
       Service::GetHobList,
       1,
       {},
       Outcomes::OrAsTheBoard,
       false,
       published::EFI_NOT_FOUND,
       "without the HOB list EarlyPlatformInit finds no platform record and returns EFI_NOT_FOUND before any "
       "hardware access"},
      {"notify EFI_PEI_SMBUS_PPI",
       Service::GetHobList,
       1,
       {},
       Outcomes::OrAsTheBoard,
       false,
       published::EFI_NOT_FOUND,
       "without the HOB list the SMBus callback finds no platform record and returns EFI_NOT_FOUND"},
      {"BuildPlatformHobs",
       Service::GetHobList,
       1,
       {},
       Outcomes::OrAsTheBoard,
       false,
       published::EFI_UNSUPPORTED,
       "without the HOB list BuildPlatformHobs finds no platform record and returns EFI_UNSUPPORTED, building no HOB"},
      {"notify EFI_PEI_END_OF_PEI_PHASE_PPI",
       Service::GetHobList,
       1,
       {},
       Outcomes::OrAsTheBoard,
       false,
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
    InjectionPoint point{
        InjectionKind::Service,
        call.service + " call " + n + " fails (" + arguments + ordinal(call.callInHook) + " in " + call.hook + ")",
        {"faults.fail_service=[\"" + call.service + "@" + n + "\"]"},
        {},
        call.hook,
        {},
        {}};
    const ServiceRule* match = nullptr;
    for (const ServiceRule& rule : serviceRules()) {
      if (call.hook == rule.hook && service == rule.service &&
          (rule.callInHook == 0 || rule.callInHook == call.callInHook)) {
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
      InjectionPoint point{
          InjectionKind::I2c,
          "I2C " + device + (n == 1 ? " never acknowledges" : " stops acknowledging at byte " + std::to_string(n)),
          {"faults.i2c_stop_acknowledging=[\"" + device + "@" + std::to_string(n) + "\"]"},
          {},
          {},
          {},
          {}};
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
      expect(point, baseline, {},
             "the wait is bounded: the hook gives up with " + statusName(*fixed.status) + " and the boot goes on",
             returns(*fixed.status));
    } else {
      expect(point, baseline, {}, "the wait is bounded: the hook gives up with its error value and the boot goes on");
    }
    points.push_back(std::move(point));
  }
  for (uint32_t function : baseline.pciFunctions) {
    InjectionPoint point{InjectionKind::Device,
                         "configuration space of " + pciName(function) + " reads all ones",
                         {"faults.pci_all_ones=[\"" + pciName(function) + "\"]"},
                         {},
                         {},
                         {},
                         {}};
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
    InjectionPoint point{
        InjectionKind::Ppi, std::string("the ") + name + " service is missing", {setting}, {}, {}, {}, {}};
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
      InjectionPoint point{InjectionKind::Variable,
                           "\"" + name + "\" is missing",
                           {"variables.absent=[\"" + name + "\"]"},
                           {},
                           {},
                           {},
                           {}};
      expect(point, baseline, {}, "a missing variable gives the defaults");
      points.push_back(std::move(point));
    }
    InjectionPoint point{InjectionKind::Variable,
                         "\"" + name + "\" of " + std::to_string(buffer.bytes + 1) + " bytes, one more than the buffer",
                         {variableSetting(name, buffer.bytes + 1)},
                         {},
                         {},
                         {},
                         {}};
    expect(point, baseline, {}, "a variable too large for the buffer cannot be read and gives the defaults");
    points.push_back(std::move(point));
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
      case InjectionKind::Ppi: addPpiPoints(baseline, points); break;
      case InjectionKind::Variable: addVariablePoints(baseline, points); break;
    }
  }
  return points;
}

}  // namespace sim
