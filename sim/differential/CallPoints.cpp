#include "differential/CallPoints.h"

#include "base/Text.h"

namespace sim {

namespace {

// The registers the calls of one PMIC type read and write: the identification
// register, an event register whose write clears it (write one to clear), a register
// of the secondary address and a value for RestoreSetting's field.
struct PmicCallArguments {
  PmicType type;
  const char* tableSetting;  // pmic.ops_hob
  uint8_t readRegister;
  uint8_t writeRegister;
  uint8_t writeValue;
  uint8_t secondaryRegister;
  uint8_t secondaryValue;
  uint8_t savedSetting;
};

const PmicCallArguments kPmicCallArguments[] = {
    {PmicType::Type1, "1", 0x00, 0x22, 0xFF, 0xDC, 0x0C, 0x15},
    {PmicType::Type5, "5", 0x03, 0x02, 0x1F, 0x00, 0x00, 0x02},
    {PmicType::Type6, "6", 0x00, 0x12, 0xE0, 0x00, 0x00, 0x00},
};

// Every operation of PMIC_OPS with the type's arguments, and the flags operations once
// more with NULL for their output; an empty slot of the type is called too, and shows
// as empty in either build.
std::vector<std::string> pmicCalls(const PmicCallArguments& arguments) {
  std::vector<std::string> calls;
  for (const CallOperation& operation : callOperations()) {
    if (operation.interface != CallInterface::PmicOps) {
      continue;
    }
    std::string name = std::string(interfaceName(operation.interface)) + "." + operation.name;
    bool secondary = std::string_view(operation.name).find("Secondary") != std::string_view::npos;
    uint8_t reg = secondary ? arguments.secondaryRegister : arguments.readRegister;
    switch (operation.shape) {
      case CallShape::ByteOfRegister: calls.push_back(name + "(" + hex(reg, 2) + ")"); break;
      case CallShape::WriteOfRegister:
        calls.push_back(name + "(" +
                        (secondary ? hex(arguments.secondaryRegister, 2) + ", " + hex(arguments.secondaryValue, 2)
                                   : hex(arguments.writeRegister, 2) + ", " + hex(arguments.writeValue, 2)) +
                        ")");
        break;
      case CallShape::StatusOfByte: calls.push_back(name + "(" + hex(arguments.savedSetting, 2) + ")"); break;
      case CallShape::StatusOfFlags:
        calls.push_back(name);
        calls.push_back(name + "(NULL)");
        break;
      default: calls.push_back(name); break;
    }
  }
  return calls;
}

std::string tomlList(const std::vector<std::string>& items) {
  std::string list = "[";
  for (const std::string& item : items) {
    list += (list.size() == 1 ? "\"" : ", \"") + item + "\"";
  }
  return list + "]";
}

}  // namespace

CallPoint callPoint(const Board& board) {
  CallPoint point;
  std::vector<std::string> calls;
  // A table of another module's own driver holds no operation of this module.
  bool otherDriver = board.pmic.opsHob && board.pmic.opsHob->otherDriver;
  for (const PmicCallArguments& arguments : kPmicCallArguments) {
    if (arguments.type == board.pmic.type && !otherDriver) {
      calls = pmicCalls(arguments);
      point.label = "PMIC_OPS of type " + std::string(arguments.tableSetting) + ", then ";
      point.settings.push_back(std::string("pmic.ops_hob=") + arguments.tableSetting);
      point.settings.push_back("pmic.ops_hob_truncated=false");
    }
  }
  calls.push_back("EFI_PEI_RESET_PPI.ResetSystem");
  point.label += "EFI_PEI_RESET_PPI.ResetSystem";
  point.settings.push_back("calls.after_handoff=" + tomlList(calls));
  return point;
}

}  // namespace sim
