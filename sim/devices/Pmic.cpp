#include "devices/Pmic.h"

namespace sim {

PmicDevices::PmicDevices(Machine&, const Board&) {}

}  // namespace sim
