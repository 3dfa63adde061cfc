// The verdict on one point: its boot compared with what is defined for its fault, the
// row of the sweep's table, with the reason when it is a defect.
#pragma once

#include "sweep/FaultedBoot.h"
#include "sweep/Sweep.h"

namespace sim {

PointResult verdict(const InjectionPoint& point, const Baseline& baseline, FaultedBoot boot);

}  // namespace sim
