#include "board/Board.h"

#include <cstring>

#include "cpu/Cpu.h"

namespace sim {

VariableSpec* findVariable(Board& board, const char16_t* name, const EFI_GUID& vendor) {
  for (VariableSpec& variable : board.variables) {
    if (variable.name == name && std::memcmp(&variable.vendor, &vendor, sizeof vendor) == 0) {
      return &variable;
    }
  }
  return nullptr;
}

void setVariable(Board& board, const char16_t* name, const EFI_GUID& vendor, std::vector<uint8_t> data) {
  if (VariableSpec* variable = findVariable(board, name, vendor)) {
    variable->data = std::move(data);
  } else {
    board.variables.push_back({name, vendor, std::move(data)});
  }
}

void addMtrrs(Board& board, uint8_t variableCount, bool fixedRanges) {
  constexpr uint64_t kWriteCombining = 1u << 10;
  constexpr uint64_t kFixedSupported = 1u << 8;
  board.msrs[0xFE] = variableCount | kWriteCombining | (fixedRanges ? kFixedSupported : 0);
  // IA32_MTRR_DEF_TYPE as cache-as-RAM left it: MTRRs and fixed ranges on, default WB.
  board.msrs[0x2FF] = 0xC06;
  for (uint32_t index = 0; index < 2u * variableCount; index++) {
    board.msrs[0x200 + index] = 0;
  }
  if (fixedRanges) {
    for (const FixedRangeMtrr& fixed : kFixedRangeMtrrs) {
      board.msrs[fixed.msr] = 0;
    }
  }
}

Board defaultBoard() {
  Board board;
  board.name = "default";
  board.msrs = {
      {0x2E0, 0x3},  // cache-as-RAM control: running
  };
  addMtrrs(board, 8, true);
  board.cpuid = {
      {0x00000000, {0x0000000B, 0, 0, 0}},
      {0x00000001, {0x00030678, 0, 0, 0x1000}},  // EDX bit 12: MTRRs
      {0x80000000, {0x80000008, 0, 0, 0}},
      {0x80000008, {0x00003024, 0, 0, 0}},  // 36 physical address bits
  };
  // The board device on I2C bus 0 and the indicator on bus 1.
  board.i2c.devices = {
      {0, 0x23, "DEV23", {{0x05, "REG_05", 0x01}, {0x0D, "REG_0D", 0x5A}}},
      {1,
       0x38,
       "INDICATOR",
       {{0x01, "OUTPUT", 0x00},
        {0x04, "CONFIG", 0x00},
        {0x20, "PATTERN_20", 0x00},
        {0x21, "PATTERN_21", 0x00},
        {0x22, "PATTERN_22", 0x00},
        {0x23, "PATTERN_23", 0x00}}},
  };
  // The GDT of the earlier stage, in flash: null, flat code and data, and five spare
  // descriptors.
  board.gdt = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // null
      0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9B, 0xCF, 0x00,  // code, 4 GiB, 32-bit
      0xFF, 0xFF, 0x00, 0x00, 0x00, 0x93, 0xCF, 0x00,  // data, 4 GiB
      0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9B, 0xCF, 0x00,  // code
      0xFF, 0xFF, 0x00, 0x00, 0x00, 0x93, 0xCF, 0x00,  // data
      0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9B, 0x8F, 0x00,  // 16-bit code
      0xFF, 0xFF, 0x00, 0x00, 0x00, 0x93, 0x8F, 0x00,  // 16-bit data
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // spare
  };
  // The fourteen control registers of the unit on message-bus port 0xA0.
  for (uint32_t reg : {0x240u, 0x248u, 0x250u, 0x258u, 0x260u, 0x268u, 0x280u, 0x288u, 0x290u, 0x298u, 0x2A0u, 0x2A8u,
                       0x2B0u, 0x2B8u}) {
    board.messageBus.portA0Registers[reg] = 0x00300000;
  }
  // The device the end of PEI switches off on this stepping has a BAR0 assigned.
  board.device23Bar0 = 0xFEA10000;
  // A type-5 PMIC, whose charger is built in, with a healthy battery and nothing
  // plugged; no separate charger.
  board.pmic.type = PmicType::Type5;
  board.pmic.battery.millivolts = 3900;
  return board;
}

}  // namespace sim
