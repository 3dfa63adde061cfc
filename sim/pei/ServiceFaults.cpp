/*
 * Counts each call reported to the layer, logs it if asked, and decides whether it fails. The
 * counters are raised before the faults are matched, so a fault's call number starts at 1.
 */
#include "pei/ServiceFaults.h"

#include "base/Text.h"
#include "context/Context.h"

namespace sim {

namespace {

bool isAllocation(Service service) { return service == Service::AllocatePool || service == Service::AllocatePages; }

}  // namespace

std::optional<EFI_STATUS> ServiceFaultLayer::call(Service service, std::string_view detail, uint64_t bytes) {
  counts_[static_cast<size_t>(service)]++;
  if (isAllocation(service)) {
    // Pool and page calls also share this counter: after two AllocatePool calls, a first
    // AllocatePages is allocation 3.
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
    // Without this test, a fault whose count was already reached would also fail calls to
    // unrelated services.
    bool counted = fault.service == service || (fault.service == Service::Allocation && isAllocation(service));
    if (counted && calls(fault.service) == fault.call) {
      return fault.status;
    }
  }
  // Reached only when no numbered fault matched; it fails every allocation of exactly this size,
  // not just the first.
  if (isAllocation(service) && faults_.allocationSizeInBytes && *faults_.allocationSizeInBytes == bytes) {
    return defaultFailure(service);
  }
  return std::nullopt;
}

}  // namespace sim
