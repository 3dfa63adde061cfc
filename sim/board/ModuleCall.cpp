/*
 * Holds the table of operations a call can name and turns a board's text into a ModuleCall;
 * nothing is called here. parseModuleCall splits the text at the first parenthesis, finds the name
 * in the table, and lets the entry's shape decide how many u8 arguments, or whether NULL, may
 * follow. On failure it returns empty with the reason in the caller's string. On success the
 * result points into the table, which is constant, and carries a label rebuilt from the parsed
 * values.
 */
#include "board/ModuleCall.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>

#include "Pmic.h"
#include "base/Text.h"
#include "pi/Ppis.h"

namespace sim {

namespace {

// The name serves both as the text a board writes and as the PMIC_OPS member whose offset is
// taken, so an entry cannot name one operation and point at the slot of another.
#define PMIC_OPERATION(name, shape) \
  { CallInterface::PmicOps, #name, offsetof(PMIC_OPS, name), CallShape::shape }

const std::vector<CallOperation> kOperations = {
    {CallInterface::ResetPpi, "ResetSystem", offsetof(EFI_PEI_RESET_PPI, ResetSystem), CallShape::Reset},
    PMIC_OPERATION(ReadRegister, ByteOfRegister),
    PMIC_OPERATION(WriteRegister, WriteOfRegister),
    PMIC_OPERATION(ReadSecondaryRegister, ByteOfRegister),
    PMIC_OPERATION(WriteSecondaryRegister, WriteOfRegister),
    PMIC_OPERATION(Probe, Byte),
    PMIC_OPERATION(GetIdentity, StatusOfIdentity),
    PMIC_OPERATION(ApplyRegisterSetA, Status),
    PMIC_OPERATION(ConfigureGpios, StatusOfRecord),
    PMIC_OPERATION(ApplyRegisterSetB, Status),
    PMIC_OPERATION(ApplyRegisterSetC, Status),
    PMIC_OPERATION(ApplyBoardSettings, Status),
    PMIC_OPERATION(GetPowerEvents, StatusOfFlags),
    PMIC_OPERATION(GetOtherEvents, StatusOfFlags),
    PMIC_OPERATION(GetStatusFlags, StatusOfFlags),
    PMIC_OPERATION(TestStatusA, Byte),
    PMIC_OPERATION(TestStatusB, Byte),
    PMIC_OPERATION(TestStatusC, Byte),
    PMIC_OPERATION(ClearOtherEvents, Status),
    PMIC_OPERATION(ClearPowerEvents, Status),
    PMIC_OPERATION(GetBatteryVoltage, Word),
    PMIC_OPERATION(TestStatusD, Byte),
    PMIC_OPERATION(SaveSetting, StatusOfSaved),
    PMIC_OPERATION(RestoreSetting, StatusOfByte),
    PMIC_OPERATION(GetBatteryCapacity, Byte),
    PMIC_OPERATION(PreMemorySetup, Status),
};

#undef PMIC_OPERATION

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  size_t last = text.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The arguments between the parentheses, separated by commas.
std::vector<std::string> argumentsOf(const std::string& list) {
  std::vector<std::string> arguments;
  // Without this check an empty list, as in "Probe()", would yield one empty argument instead of
  // none.
  if (trimmed(list).empty()) {
    return arguments;
  }
  size_t start = 0;
  for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
    arguments.push_back(trimmed(list.substr(start, comma - start)));
  }
  // The text after the last comma counts even when empty: "0x20," gives "0x20" and "", and byteOf
  // refuses the second.
  arguments.push_back(trimmed(list.substr(start)));
  return arguments;
}

std::optional<uint8_t> byteOf(const std::string& text) {
  // strtoul would skip leading blanks and accept a sign, so the first character has to be a digit.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  char* end = nullptr;
  // Base 0 takes the base from the prefix: "0x10" is 16, "10" is 10 and "010" is 8. A number too
  // large for the type comes back as ULONG_MAX, which the range check below refuses.
  unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (*end != '\0' || value > 0xFF) {
    return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

}  // namespace

const char* interfaceName(CallInterface interface) {
  return interface == CallInterface::ResetPpi ? "EFI_PEI_RESET_PPI" : "PMIC_OPS";
}

const std::vector<CallOperation>& callOperations() { return kOperations; }

// A shape not listed here takes no u8 argument, so a new shape that has some needs its own case.
size_t byteArgumentCount(CallShape shape) {
  switch (shape) {
    case CallShape::ByteOfRegister:
    case CallShape::StatusOfByte: return 1;
    case CallShape::WriteOfRegister: return 2;
    default: return 0;
  }
}

bool takesNullOutput(CallShape shape) { return shape == CallShape::StatusOfFlags; }

std::optional<ModuleCall> parseModuleCall(const std::string& text, std::string& problem) {
  size_t open = text.find('(');
  std::string name = trimmed(text.substr(0, open));
  std::vector<std::string> arguments;
  if (open != std::string::npos) {
    if (text.back() != ')') {
      problem = "'" + text + "' does not end with ')'";
      return std::nullopt;
    }
    // The text ends with ')' here, so it is at least open + 2 characters long and the subtraction
    // cannot wrap; "X()" gives 3 - 1 - 2 = 0.
    arguments = argumentsOf(text.substr(open + 1, text.size() - open - 2));
  }
  const CallOperation* operation = nullptr;
  std::vector<std::string> names;
  for (const CallOperation& candidate : kOperations) {
    std::string full = std::string(interfaceName(candidate.interface)) + "." + candidate.name;
    if (full == name) {
      operation = &candidate;
    }
    // The loop runs on after a match because it also gathers every full name for the suggestion in
    // the message below.
    names.push_back(full);
  }
  if (operation == nullptr) {
    problem = "'" + name + "' is no published operation of the module" + didYouMean(name, names);
    return std::nullopt;
  }
  ModuleCall call{operation, {}, false, name};
  size_t expected = byteArgumentCount(operation->shape);
  // NULL is matched exactly and is optional: GetPowerEvents alone and GetPowerEvents(NULL) both
  // pass, while GetPowerEvents(0) fails as one argument where none is expected.
  if (takesNullOutput(operation->shape) && arguments.size() == 1 && arguments[0] == "NULL") {
    call.nullOutput = true;
  } else if (arguments.size() != expected) {
    problem = name + " takes " + std::to_string(expected) + (expected == 1 ? " argument" : " arguments") +
              (takesNullOutput(operation->shape) ? " (or NULL for its flags)" : "") + ", not " +
              std::to_string(arguments.size());
    return std::nullopt;
  } else {
    for (const std::string& argument : arguments) {
      std::optional<uint8_t> byte = byteOf(argument);
      if (!byte) {
        problem = name + ": '" + argument + "' is no u8 value";
        return std::nullopt;
      }
      call.arguments.push_back(*byte);
    }
  }
  if (call.nullOutput) {
    call.label += "(NULL)";
  } else if (!call.arguments.empty()) {
    call.label += "(";
    for (size_t i = 0; i < call.arguments.size(); i++) {
      // Values are written anew in hex, so "(32,255)" becomes "(0x20, 0xFF)".
      call.label += (i == 0 ? "" : ", ") + hex(call.arguments[i], 2);
    }
    call.label += ")";
  }
  return call;
}

}  // namespace sim
