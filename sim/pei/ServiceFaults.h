// The layer in front of every service the module calls: it counts the module's calls
// of each service and fails the ones the board's faults name. Calls the bench makes
// itself (the flow, other modules) are neither counted nor failed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/ServiceBoard.h"

namespace sim {

class Context;

class ServiceFaultLayer {
 public:
  ServiceFaultLayer(Context& context, const ServiceFaults& faults) : context_(context), faults_(faults) {}

  // One call of the module to the service, with its arguments as the trace gives them
  // (bytes: what an allocation asks for). Returns the status the call fails with, or
  // nothing when it goes through to the service; an injected failure is noted in the
  // trace.
  std::optional<EFI_STATUS> call(Service service, std::string_view detail, uint64_t bytes = 0);

  uint32_t calls(Service service) const { return counts_[static_cast<size_t>(service)]; }

  // Every call of the module, in order, once keepLog() has been called before the boot:
  // what the sweep fails one at a time. Off by default, since a long wait makes
  // millions of calls.
  struct LoggedCall {
    Service service;  // AllocatePool or AllocatePages for an allocation, never Allocation
    uint64_t timeNs;
    std::string detail;
  };
  void keepLog() { keepLog_ = true; }
  const std::vector<LoggedCall>& log() const { return log_; }

 private:
  std::optional<EFI_STATUS> injected(Service service, uint64_t bytes) const;

  Context& context_;
  const ServiceFaults& faults_;
  std::array<uint32_t, kServiceCount> counts_{};
  bool keepLog_ = false;
  std::vector<LoggedCall> log_;
};

}  // namespace sim
