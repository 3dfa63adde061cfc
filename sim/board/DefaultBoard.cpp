#include "board/Board.h"

namespace sim {

Board defaultBoard() {
  Board board;
  board.name = "default";
  board.msrs = {
      {0x2FF, 0x0000000000000C06ull},  // IA32_MTRR_DEF_TYPE: MTRRs and fixed ranges on, default WB
  };
  board.cpuid = {
      {0x00000000, {0x0000000B, 0, 0, 0}},
      {0x00000001, {0x00030678, 0, 0, 0x1000}},  // EDX bit 12: MTRRs
      {0x80000000, {0x80000008, 0, 0, 0}},
      {0x80000008, {0x00003024, 0, 0, 0}},        // 36 physical address bits
  };
  // The board device on I2C bus 0; the other buses carry nothing of their own.
  board.i2c.devices = {
      {0, 0x23, "DEV23", {{0x05, "REG_05", 0x01}, {0x0D, "REG_0D", 0x5A}}},
  };
  return board;
}

}  // namespace sim
