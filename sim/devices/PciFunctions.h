// Plain PCI functions the hooks program: the graphics-side function 0:2.0, the two
// devices the end of PEI switches off (0:16.0, 0:23.0) and the PCIe root ports
// 0:28.0..0:28.3.
#pragma once

#include <array>

#include "board/Board.h"
#include "bus/RegisterBlock.h"

namespace sim {

class Context;

namespace device2 {
constexpr uint32_t CONTROL_50 = 0x50;
constexpr uint32_t TOLM = 0x70;  // top of low memory, bits 31..20
constexpr uint32_t CONTROL_F4 = 0xF4;
}  // namespace device2

// Type-1 header register with the primary, secondary and subordinate bus numbers.
constexpr uint32_t kRootPortBusNumbers = 0x18;

class PciFunctions {
 public:
  PciFunctions(Context& context, const Board& board);

  RegisterBlock& device2() { return device2_; }
  RegisterBlock& device16() { return device16_; }
  RegisterBlock& device23() { return device23_; }
  RegisterBlock& rootPort(uint32_t function) { return rootPorts_.at(function); }

 private:
  RegisterBlock device2_;
  RegisterBlock device16_;
  RegisterBlock device23_;
  std::array<RegisterBlock, 4> rootPorts_;
};

}  // namespace sim
