/*
 * Places a moment of virtual time in the boot by searching the step records and the PEI
 * foundation's callback calls. stepAt gives the step's name, which hookAt and hookEndAt take with
 * the same time; both then let a callback running at that moment replace the step.
 */
#include "sweep/Hooks.h"

#include "machine/Machine.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"

namespace sim {

namespace {

std::string callbackHook(const EFI_GUID& guid) { return "notify " + guidName(guid); }

}  // namespace

std::string stepAt(const BootResult& boot, uint64_t timeNs) {
  for (const StepRecord& step : boot.steps) {
    // The start is excluded and the end included, so with steps 0 to 100 and 100 to 250, time 100
    // belongs to the first.
    if (step.startNs < timeNs && timeNs <= step.endNs) {
      return step.name;
    }
  }
  return "(between steps)";
}

std::string hookAt(Machine& machine, const std::string& step, uint64_t timeNs) {
  std::string hook = step;
  uint64_t latestStart = 0;
  for (const PeiFoundation::CallbackCall& call : machine.pei().callbackCalls()) {
    // Among nested callbacks the latest start is the innermost: at 250, a call 200 to 300 wins
    // over one 100 to 500.
    if (call.startNs <= timeNs && timeNs <= call.endNs && call.startNs >= latestStart) {
      hook = callbackHook(call.guid);
      latestStart = call.startNs;
    }
  }
  return hook;
}

uint64_t hookEndAt(Machine& machine, const BootResult& boot, const std::string& step, uint64_t timeNs) {
  uint64_t end = machine.clock().now();
  for (const StepRecord& record : boot.steps) {
    if (record.name == step && record.startNs < timeNs && timeNs <= record.endNs) {
      end = record.endNs;
    }
  }
  uint64_t latestStart = 0;
  for (const PeiFoundation::CallbackCall& call : machine.pei().callbackCalls()) {
    if (call.startNs <= timeNs && timeNs <= call.endNs && call.startNs >= latestStart) {
      end = call.endNs;
      latestStart = call.startNs;
    }
  }
  return end;
}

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

}  // namespace sim
