// The layer in front of every service the module calls: it counts the module's calls
// of each service and fails the ones the board's faults name. Calls the bench makes
// itself (the flow, other modules) are neither counted nor failed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "board/ServiceBoard.h"

namespace sim {

class Machine;

class ServiceFaultLayer {
 public:
  ServiceFaultLayer(Machine& machine, const ServiceFaults& faults) : machine_(machine), faults_(faults) {}

  // One call of the module to the service (bytes: what an allocation asks for). Returns
  // the status the call fails with, or nothing when it goes through to the service;
  // an injected failure is noted in the trace.
  std::optional<EFI_STATUS> call(Service service, uint64_t bytes = 0);

  uint32_t calls(Service service) const { return counts_[static_cast<size_t>(service)]; }
  // When each of the module's calls of a service was made, in order.
  const std::vector<uint64_t>& callTimes(Service service) const { return times_[static_cast<size_t>(service)]; }

 private:
  std::optional<EFI_STATUS> injected(Service service, uint64_t bytes) const;

  Machine& machine_;
  const ServiceFaults& faults_;
  std::array<uint32_t, kServiceCount> counts_{};
  std::array<std::vector<uint64_t>, kServiceCount> times_{};
};

}  // namespace sim
