// The hooks of a boot: which one ran at a given virtual time, and what each returned.
// A hook is a flow step, or "notify <PPI>" for a notification callback.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "flow/Flow.h"
#include "pi/PiTypes.h"

namespace sim {

class Machine;

// The step running at a time: a call the module makes inside a step comes after the
// step's start, since every call costs time.
std::string stepAt(const BootResult& boot, uint64_t timeNs);

// The hook running at a time inside a step: the innermost notification callback that
// runs then, or the step itself.
std::string hookAt(Machine& machine, const std::string& step, uint64_t timeNs);

// The time the hook running at a time inside a step (as hookAt names it) returned, or
// the boot ended inside it.
uint64_t hookEndAt(Machine& machine, const BootResult& boot, const std::string& step, uint64_t timeNs);

// Each step and each notification callback with the status it returned. A hook that
// ran more than once keeps its first status.
std::map<std::string, std::optional<EFI_STATUS>> hookStatuses(Machine& machine, const BootResult& boot);

}  // namespace sim
