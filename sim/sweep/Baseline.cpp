// The baseline: the board's own boot, without a fault, and the figures the fault points
// are made of (its allocations and service calls with the hooks that made them, the I2C
// devices and PCI functions it reached, the variables the store holds, its trace).
#include <map>
#include <set>
#include <utility>

#include "base/Text.h"
#include "devices/I2c.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"
#include "sweep/Hooks.h"
#include "sweep/Sweep.h"

namespace sim {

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

}  // namespace sim
