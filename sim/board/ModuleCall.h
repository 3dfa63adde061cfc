// A call of one of the module's published operations that the bench makes once a
// boot has reached the end of PEI, as any other module could: the ResetSystem of the
// EFI_PEI_RESET_PPI the module installs, and the operations of the PMIC_OPS table that
// PMIC_OPS_HOB carries. The board lists them (calls.after_handoff); the flow makes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Where the bench finds the operation.
enum class CallInterface : uint8_t { ResetPpi, PmicOps };

// The operation's signature, which says what the bench passes and what it reads back.
enum class CallShape : uint8_t {
  ByteOfRegister,    // u8 (u8 register)
  WriteOfRegister,   // EFI_STATUS (u8 register, u8 value)
  Byte,              // u8 ()
  Word,              // u16 ()
  Status,            // EFI_STATUS ()
  StatusOfRecord,    // EFI_STATUS (void *record), passed null: no operation uses it
  StatusOfFlags,     // EFI_STATUS (u32 *flags)
  StatusOfIdentity,  // EFI_STATUS (u8 *identity, u8 *revision)
  StatusOfSaved,     // EFI_STATUS (u8 *saved)
  StatusOfByte,      // EFI_STATUS (u8 saved)
  Reset,             // EFI_STATUS (const EFI_PEI_SERVICES **): does not return
};

struct CallOperation {
  CallInterface interface;
  const char* name;
  uint32_t slot;  // the byte offset of the operation's pointer in the interface
  CallShape shape;
};

struct ModuleCall {
  const CallOperation* operation;
  std::vector<uint8_t> arguments;  // the u8 arguments, in order
  bool nullOutput = false;         // the flags output passed as NULL
  std::string label;               // "PMIC_OPS.WriteRegister(0x20, 0xFF)"
};

// "EFI_PEI_RESET_PPI", "PMIC_OPS".
const char* interfaceName(CallInterface interface);
// Every operation a call can name, each interface in the order of its slots.
const std::vector<CallOperation>& callOperations();
// How many u8 arguments the operation takes, and whether a call may pass its output
// as NULL (the operations with a u32 flags output refuse it, EFI_INVALID_PARAMETER).
size_t byteArgumentCount(CallShape shape);
bool takesNullOutput(CallShape shape);

// The call as a board writes it: "INTERFACE.Operation" with, in parentheses, its u8
// arguments or NULL for its flags output ("PMIC_OPS.ReadRegister(0x03)",
// "PMIC_OPS.GetPowerEvents(NULL)"). Empty when the text names no such call, with the
// reason in `problem`.
std::optional<ModuleCall> parseModuleCall(const std::string& text, std::string& problem);

}  // namespace sim
