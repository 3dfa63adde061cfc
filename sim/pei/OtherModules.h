// The PPIs that other modules of the firmware install before this module runs: the
// variable store, the stall service, the PCD database, the earlier instance of the
// board hook PPI and, on boards that have it, the handoff PPI.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BoardHook.h"
#include "board/Board.h"
#include "pei/OtherPmicDriver.h"
#include "pi/Ppis.h"

namespace sim {

class Context;
class PeiFoundation;

struct PcdValue {
  bool isBoolean;
  std::vector<uint8_t> bytes;
};

class OtherModules {
 public:
  OtherModules(Context& context, PeiFoundation& pei, const Board& board);

  // The board's PMIC_OPS_HOB, as the module that probed the PMIC before this one left it
  // in the HOB list: the module's own table of a PMIC type, or the table of that
  // module's own driver.
  void publishPmicOpsHob();
  // The driver behind that table (only on a board whose HOB carries it).
  OtherPmicDriver& pmicDriver();

  const std::map<uint32_t, PcdValue>& pcd() const { return pcd_; }

  // The operations behind the PPI interfaces.
  EFI_STATUS getVariable(const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes, UINTN* dataSize, void* data);
  EFI_STATUS stall(UINTN microseconds);
  EFI_STATUS setPcdPointer(UINTN token, UINTN* size, const void* buffer);
  EFI_STATUS setPcdBoolean(UINTN token, BOOLEAN value);
  EFI_STATUS smbusExecute(UINTN address, UINTN command, UINTN operation, bool pec, UINTN* length, void* buffer);

  // The SMBus controller's module, which the flow starts after EarlyPlatformInit.
  void installSmbusPpi();
  const std::vector<uint8_t>& smbusBlock() const { return smbusBlock_; }

  const EFI_PEI_PPI_DESCRIPTOR& earlierBoardHookDescriptor() const { return earlierBoardHookDescriptor_; }

 private:
  Context& context_;
  PeiFoundation& pei_;
  std::optional<PmicOpsHobBoard> pmicOpsHob_;
  std::optional<OtherPmicDriver> pmicDriver_;
  std::vector<VariableSpec> variables_;
  std::map<uint32_t, PcdValue> pcd_;
  SmbusBoard smbus_;
  std::vector<uint8_t> smbusBlock_;

  EFI_PEI_READ_ONLY_VARIABLE2_PPI variablePpi_;
  EFI_PEI_STALL_PPI stallPpi_;
  PCD_PPI pcdPpi_;
  EFI_PEI_SMBUS_PPI smbusPpi_;
  HANDOFF_INFO_PPI handoffPpi_{};
  BOARD_HOOK_PPI earlierBoardHook_{};
  EFI_PEI_PPI_DESCRIPTOR variableDescriptor_;
  EFI_PEI_PPI_DESCRIPTOR stallDescriptor_;
  EFI_PEI_PPI_DESCRIPTOR pcdDescriptor_;
  EFI_PEI_PPI_DESCRIPTOR smbusDescriptor_;
  EFI_PEI_PPI_DESCRIPTOR handoffDescriptor_;
  EFI_PEI_PPI_DESCRIPTOR earlierBoardHookDescriptor_;
};

}  // namespace sim
