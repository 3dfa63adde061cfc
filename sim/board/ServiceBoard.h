// Failures injected into the services the module calls: the PEI services and the
// operations of other modules' PPIs. One rule for all of them: "service S fails on
// its Nth call with status X".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pi/PiTypes.h"

namespace sim {

// The services a fault can target. Allocation is no service of its own: it counts
// AllocatePool and AllocatePages together, one sequence of allocations.
enum class Service {
  InstallPpi,
  ReInstallPpi,
  LocatePpi,
  NotifyPpi,
  GetBootMode,
  GetHobList,
  CreateHob,
  AllocatePool,
  AllocatePages,
  Allocation,
  GetVariable,
  Stall,
  SmbusExecute,
  PcdSetPointer,
  PcdSetBoolean,
};
constexpr size_t kServiceCount = static_cast<size_t>(Service::PcdSetBoolean) + 1;

// The name the trace gives the service's calls ("allocation" for Allocation).
const char* serviceName(Service service);
std::optional<Service> serviceNamed(const std::string& name);
// Every name serviceNamed takes, separated by commas, for messages.
std::string serviceNames();
// The status a failure returns when the fault names none: what the service itself
// answers when it cannot do its work.
EFI_STATUS defaultFailure(Service service);

struct ServiceFault {
  Service service;
  uint32_t call;  // 1-based, among the module's calls of that service
  EFI_STATUS status;
};

struct ServiceFaults {
  std::vector<ServiceFault> calls;
  // Every allocation (pool or pages) of exactly this many bytes fails.
  std::optional<uint32_t> allocationSizeInBytes;

  // The Nth call of the service fails, with the service's own failure status by default.
  void fail(Service service, uint32_t call, std::optional<EFI_STATUS> status = std::nullopt) {
    calls.push_back({service, call, status.value_or(defaultFailure(service))});
  }
};

}  // namespace sim
