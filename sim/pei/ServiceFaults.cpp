#include "pei/ServiceFaults.h"

#include "base/Text.h"
#include "context/Context.h"
#include "pi/PublishedValues.h"

namespace sim {

namespace {

struct ServiceEntry {
  Service service;
  const char* name;
  EFI_STATUS failure;
};
// What each service answers when it cannot do its work: the PPI database and the HOB
// list when they are full, a lookup when nothing is there, a device-backed service
// when its device fails.
constexpr ServiceEntry kServices[] = {
    {Service::InstallPpi, "InstallPpi", published::EFI_OUT_OF_RESOURCES},
    {Service::ReInstallPpi, "ReInstallPpi", published::EFI_NOT_FOUND},
    {Service::LocatePpi, "LocatePpi", published::EFI_NOT_FOUND},
    {Service::NotifyPpi, "NotifyPpi", published::EFI_OUT_OF_RESOURCES},
    {Service::GetBootMode, "GetBootMode", published::EFI_DEVICE_ERROR},
    {Service::GetHobList, "GetHobList", published::EFI_DEVICE_ERROR},
    {Service::CreateHob, "CreateHob", published::EFI_OUT_OF_RESOURCES},
    {Service::AllocatePool, "AllocatePool", published::EFI_OUT_OF_RESOURCES},
    {Service::AllocatePages, "AllocatePages", published::EFI_OUT_OF_RESOURCES},
    {Service::Allocation, "allocation", published::EFI_OUT_OF_RESOURCES},
    {Service::GetVariable, "GetVariable", published::EFI_DEVICE_ERROR},
    {Service::Stall, "Stall", published::EFI_DEVICE_ERROR},
    {Service::SmbusExecute, "SmbusExecute", published::EFI_DEVICE_ERROR},
    {Service::PcdSetPointer, "PcdSetPointer", published::EFI_DEVICE_ERROR},
    {Service::PcdSetBoolean, "PcdSetBoolean", published::EFI_DEVICE_ERROR},
};
static_assert(std::size(kServices) == kServiceCount);

const ServiceEntry& entry(Service service) { return kServices[static_cast<size_t>(service)]; }

bool isAllocation(Service service) { return service == Service::AllocatePool || service == Service::AllocatePages; }

}  // namespace

const char* serviceName(Service service) { return entry(service).name; }

std::optional<Service> serviceNamed(const std::string& name) {
  for (const ServiceEntry& known : kServices) {
    if (name == known.name) {
      return known.service;
    }
  }
  return std::nullopt;
}

std::string serviceNames() {
  std::string names;
  for (const ServiceEntry& known : kServices) {
    names += names.empty() ? known.name : std::string(", ") + known.name;
  }
  return names;
}

EFI_STATUS defaultFailure(Service service) { return entry(service).failure; }

std::optional<EFI_STATUS> ServiceFaultLayer::call(Service service, std::string_view detail, uint64_t bytes) {
  counts_[static_cast<size_t>(service)]++;
  if (isAllocation(service)) {
    counts_[static_cast<size_t>(Service::Allocation)]++;
  }
  if (keepLog_) {
    log_.push_back({service, context_.clock().now(), std::string(detail)});
  }
  std::optional<EFI_STATUS> status = injected(service, bytes);
  if (status) {
    std::string what = std::string(serviceName(service)) + " call " + std::to_string(calls(service));
    if (isAllocation(service)) {
      what += " (allocation " + std::to_string(calls(Service::Allocation)) + ", " + hex(bytes) + " bytes)";
    }
    context_.note(Space::Bench, "fault", what + " fails with " + hex(*status, 8) + " by injection");
  }
  return status;
}

std::optional<EFI_STATUS> ServiceFaultLayer::injected(Service service, uint64_t bytes) const {
  for (const ServiceFault& fault : faults_.calls) {
    bool counted = fault.service == service || (fault.service == Service::Allocation && isAllocation(service));
    if (counted && calls(fault.service) == fault.call) {
      return fault.status;
    }
  }
  if (isAllocation(service) && faults_.allocationSizeInBytes && *faults_.allocationSizeInBytes == bytes) {
    return defaultFailure(service);
  }
  return std::nullopt;
}

}  // namespace sim
