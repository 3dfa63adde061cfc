// A board description: the hardware of one board and the state in which a boot
// finds it. The bench builds a machine from it; the built-in default board is
// defaultBoard().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/I2cBoard.h"
#include "board/MessageBusBoard.h"
#include "board/PmicBoard.h"
#include "cpu/Cpu.h"
#include "pi/PiTypes.h"

namespace sim {

struct VariableSpec {
  std::u16string name;
  EFI_GUID vendor;
  std::vector<uint8_t> data;
  uint32_t attributes = 0x7;  // non-volatile, boot-service and runtime access
};

// Faults the PEI Foundation injects into allocations (pool and pages counted together).
struct AllocationFaults {
  uint32_t failNth = 0;                      // 1-based; 0 fails none
  std::optional<uint32_t> failSizeInBytes;   // every allocation of exactly this size
};

struct Board {
  std::string name;
  EFI_BOOT_MODE bootMode = 0;
  // An access nobody decodes stops the bench instead of reading all ones.
  bool strict = true;
  uint64_t virtualTimeLimitNs = 600 * 1'000'000'000ull;

  // Processor.
  uint64_t tscHz = 1'600'000'000;
  uint32_t cr0 = 0x00000033;  // protected mode, caches on: cache-as-RAM is running
  uint32_t cr4 = 0x00000600;
  bool interruptsEnabled = false;
  IA32_DESCRIPTOR gdtr{0x3F, 0xFFFFFF80};
  std::map<uint32_t, uint64_t> msrs;
  std::map<uint32_t, CpuidLeaf> cpuid;

  // Chipset identity.
  uint16_t hostBridgeDeviceId = 0x0B00;
  uint8_t hostBridgeRevision = 0x0C;
  uint16_t chipsetDeviceId = 0x0B1C;
  uint8_t chipsetRevision = 0x0C;

  // Base-address registers of 0:31.0 as the earlier boot stage left them.
  uint16_t acpiIoBar = 0x0402;
  uint32_t pmcBar = 0xFED03002;
  uint32_t padBar = 0xFED0C002;
  uint32_t spiBar = 0xFED01002;

  // Power-management state at power-on.
  uint16_t pm1Status = 0;
  uint16_t pm1Enable = 0;
  uint32_t pm1Control = 0;
  uint32_t pmConfiguration = 0;  // the word at 0xFED03020
  uint32_t functionDisable = 0;  // the power-management block word at 0xFED03034

  I2cBoard i2c;
  MessageBusBoard messageBus;
  PmicBoard pmic;

  // Other modules and the PEI Foundation.
  bool variablePpi = true;
  bool stallPpi = true;
  bool pcdPpi = true;
  bool earlierBoardHook = true;
  std::vector<VariableSpec> variables;
  std::optional<uint32_t> handoffDisplacement;  // the handoff PPI is installed when set
  AllocationFaults allocationFaults;
};

Board defaultBoard();

}  // namespace sim
