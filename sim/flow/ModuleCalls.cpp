/*
 * Makes one call of an operation the module published and records what came of it. The call's
 * operation says which interface to look in, the byte offset of its slot and the shape of the
 * call. The code finds the interface, reads a 32-bit address from the slot and calls it with the
 * signature that the shape stands for. The status goes back to the caller, while a text of the
 * result goes to `note` and, under the call's label, to the trace.
 */
#include "flow/ModuleCalls.h"

#include <cstring>

#include "Pmic.h"
#include "base/Text.h"
#include "context/Context.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"

namespace sim {

namespace {

// What the bench's outputs hold before the call: an operation that leaves one unset
// shows it.
constexpr uint32_t kUnsetFlags = 0xFFFFFFFF;
// An operation that itself writes 0xFF looks the same here as one that writes nothing.
constexpr uint8_t kUnsetByte = 0xFF;

// The interface the operation belongs to, where the module left it; nullptr with the
// reason in `missing`.
const uint8_t* interfaceOf(Machine& machine, CallInterface interface, std::string& missing) {
  if (interface == CallInterface::ResetPpi) {
    void* ppi = nullptr;
    if (published::EFI_ERROR(machine.pei().locatePpi(&published::kResetPpi, 0, nullptr, &ppi)) || ppi == nullptr) {
      missing = "EFI_PEI_RESET_PPI is not installed";
      return nullptr;
    }
    return static_cast<const uint8_t*>(ppi);
  }
  // The size passed is that of the whole table, since the slot read later may lie anywhere in it.
  const uint8_t* table = machine.pei().findGuidHob(published::kPmicOpsHob, sizeof(PMIC_OPS));
  if (table == nullptr) {
    missing = "no PMIC_OPS_HOB holds a whole table";
  }
  return table;
}

// The operation at `address`, called with the module's convention in either build.
template <typename Function, typename... Arguments>
auto callAt(Machine& machine, uint32_t address, Arguments... arguments) {
  return machine.module().call(reinterpret_cast<Function>(static_cast<uintptr_t>(address)), arguments...);
}

}  // namespace

std::optional<EFI_STATUS> callModule(Machine& machine, const ModuleCall& call, std::string& note) {
  const CallOperation& operation = *call.operation;
  // `note` also takes the reason when the interface is missing.
  const uint8_t* interface = interfaceOf(machine, operation.interface, note);
  if (interface == nullptr) {
    return std::nullopt;
  }
  uint32_t address = 0;
  // The slot is read as 32 bits through a byte pointer, so memcpy avoids assuming any alignment.
  std::memcpy(&address, interface + operation.slot, sizeof address);
  if (address == 0) {
    note = "slot empty";
    return std::nullopt;
  }

  const std::vector<uint8_t>& bytes = call.arguments;
  std::optional<EFI_STATUS> status;
  std::optional<uint32_t> returned;
  // Each shape must set `returned` or `status`, because the code after the switch dereferences
  // `status` when nothing was returned. A plain byte or word goes to `returned`, as it is a value
  // and no EFI_STATUS.
  switch (operation.shape) {
    case CallShape::ByteOfRegister: returned = callAt<uint8_t(EFIAPI*)(uint8_t)>(machine, address, bytes[0]); break;
    case CallShape::WriteOfRegister:
      status = callAt<EFI_STATUS(EFIAPI*)(uint8_t, uint8_t)>(machine, address, bytes[0], bytes[1]);
      break;
    case CallShape::Byte: returned = callAt<uint8_t(EFIAPI*)()>(machine, address); break;
    case CallShape::Word: returned = callAt<uint16_t(EFIAPI*)()>(machine, address); break;
    case CallShape::Status: status = callAt<EFI_STATUS(EFIAPI*)()>(machine, address); break;
    case CallShape::StatusOfRecord:
      status = callAt<EFI_STATUS(EFIAPI*)(void*)>(machine, address, static_cast<void*>(nullptr));
      break;
    case CallShape::StatusOfFlags: {
      uint32_t flags = kUnsetFlags;
      status = callAt<EFI_STATUS(EFIAPI*)(uint32_t*)>(machine, address, call.nullOutput ? nullptr : &flags);
      note = call.nullOutput ? "" : "flags " + hex(flags);
      break;
    }
    case CallShape::StatusOfIdentity: {
      uint8_t identity = kUnsetByte;
      uint8_t revision = kUnsetByte;
      status = callAt<EFI_STATUS(EFIAPI*)(uint8_t*, uint8_t*)>(machine, address, &identity, &revision);
      note = "identity " + hex(identity, 2) + ", revision " + hex(revision, 2);
      break;
    }
    case CallShape::StatusOfSaved: {
      uint8_t saved = kUnsetByte;
      status = callAt<EFI_STATUS(EFIAPI*)(uint8_t*)>(machine, address, &saved);
      note = "saved " + hex(saved, 2);
      break;
    }
    case CallShape::StatusOfByte: status = callAt<EFI_STATUS(EFIAPI*)(uint8_t)>(machine, address, bytes[0]); break;
    // A reset that ends the boot leaves as a BootStop, so the note and the trace line below come
    // only when the operation returns.
    case CallShape::Reset:
      status = callAt<EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES**)>(machine, address, machine.pei().services());
      break;
  }
  if (returned) {
    note = "returned " + hex(*returned, operation.shape == CallShape::Word ? 4 : 2);
    status = published::EFI_SUCCESS;
  }
  std::string outcome = returned ? note : statusName(*status) + (note.empty() ? "" : ", " + note);
  // The trace line carries the plain value if there is one, else the status.
  machine.context().note(Space::Bench, "returned", call.label + ": " + outcome, 0, returned.value_or(*status));
  return status;
}

}  // namespace sim
