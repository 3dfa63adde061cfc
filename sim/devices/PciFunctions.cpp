/*
 * Builds the configuration spaces of a few PCI functions at construction: each gets the common
 * identity registers first, then its own, and goes on the bus once it is complete.
 */
#include "devices/PciFunctions.h"

#include "context/Context.h"

namespace sim {

namespace {

// A last field of 0 makes a register read-only; CMD leaves it out and takes the default mask.
void addIdentity(RegisterBlock& config, uint16_t deviceId) {
  config.add({0x00, 2, "VID", kSocVendorId, 0});
  config.add({0x02, 2, "DID", deviceId, 0});
  config.add({0x04, 2, "CMD", 0});
  config.add({0x06, 2, "STS", 0, 0});
  config.add({0x08, 1, "RID", 0x01, 0});
}

}  // namespace

PciFunctions::PciFunctions(Context& context, const Board& board)
    : device2_("DEV2", 0x1000),
      device16_("DEV16", 0x1000),
      device23_("DEV23", 0x1000),
      rootPorts_{RegisterBlock("RP0", 0x1000), RegisterBlock("RP1", 0x1000), RegisterBlock("RP2", 0x1000),
                 RegisterBlock("RP3", 0x1000)} {
  addIdentity(device2_, 0x0B31);
  device2_.add({device2::CONTROL_50, 4, "CONTROL_50", 0});
  device2_.add({device2::TOLM, 4, "TOLM", board.topOfLowMemory, 0});
  device2_.add({device2::CONTROL_F4, 1, "CONTROL_F4", 0});
  context.pci().add(0, 2, 0, device2_);

  addIdentity(device16_, 0x0B16);
  // Only bits 31..12 take a write, as in a 4 KiB memory BAR.
  device16_.add({0x10, 4, "BAR0", board.device16Bar0, 0xFFFFF000});
  context.pci().add(0, 16, 0, device16_);
  addIdentity(device23_, 0x0B17);
  device23_.add({0x10, 4, "BAR0", board.device23Bar0, 0xFFFFF000});
  context.pci().add(0, 23, 0, device23_);

  for (uint32_t function = 0; function < rootPorts_.size(); function++) {
    // Device ids run from 0x0B48 to 0x0B4B, so function 2 gets 0x0B4A.
    addIdentity(rootPorts_[function], static_cast<uint16_t>(0x0B48 + function));
    rootPorts_[function].add({kRootPortBusNumbers, 4, "BUS_NUMBERS", 0});
    context.pci().add(0, 28, function, rootPorts_[function]);
  }
}

}  // namespace sim
