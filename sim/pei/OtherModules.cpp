/*
 * Simulates services that other firmware modules offer: variables, stalls, PCDs and SMBus
 * transfers. The constructor fills the PPI structures and descriptors and installs those the board
 * asks for; the SMBus PPI and the PMIC_OPS HOB follow by separate calls. A call through a PPI
 * arrives at a plain function, which finds the OtherModules object through
 * PeiFoundation::current() and passes the arguments on. The operation charges simulated time,
 * leaves its mark in the trace and lets an injected fault come before its own work on the state
 * copied from the board.
 */
#include "pei/OtherModules.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/Text.h"
#include "context/Context.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "pmic/PmicAccess.h"

namespace sim {

namespace {

// Both flags together make each descriptor a list of one. installPpi walks on to the next
// descriptor in memory until it meets the terminate flag, so without it the walk would run into
// whatever member follows.
constexpr uint32_t kInstall = published::EFI_PEI_PPI_DESCRIPTOR_PPI | published::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// The interface functions carry no object pointer, so they look the object up here. That works
// only once the PeiFoundation constructor has finished, since it sets current() as its last step;
// the constructor below may store these functions but must not call them.
OtherModules& others() { return PeiFoundation::current().others(); }

EFI_STATUS EFIAPI GetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, const CHAR16* name, const EFI_GUID* vendor,
                              uint32_t* attributes, UINTN* dataSize, void* data) {
  return others().getVariable(name, vendor, attributes, dataSize, data);
}

EFI_STATUS EFIAPI Stall(const EFI_PEI_SERVICES**, const EFI_PEI_STALL_PPI*, UINTN microseconds) {
  return others().stall(microseconds);
}

EFI_STATUS EFIAPI SetPcdPointer(UINTN token, UINTN* size, void* buffer) {
  return others().setPcdPointer(token, size, buffer);
}

EFI_STATUS EFIAPI SetPcdBoolean(UINTN token, BOOLEAN value) { return others().setPcdBoolean(token, value); }

EFI_STATUS EFIAPI SmbusExecute(const EFI_PEI_SERVICES**, EFI_PEI_SMBUS_PPI*, UINTN address, UINTN command,
                               UINTN operation, BOOLEAN pecCheck, UINTN* length, void* buffer) {
  return others().smbusExecute(address, command, operation, pecCheck != 0, length, buffer);
}

constexpr UINTN kSmbusDeviceAddress = 0x69;
constexpr UINTN kSmbusIdentificationCommand = 0x87;
constexpr UINTN kSmbusBlockCommand = 0x00;

// The operations of these PPIs that the module has no business calling.
template <int Slot>
void EFIAPI UnprovidedOperation() {
  throw BenchError("the module called an operation (slot " + std::to_string(Slot) +
                   ") of another module's PPI that the bench does not provide");
}

template <size_t N, int First>
void fillUnprovided(void* (&slots)[N]) {
  auto fill = [&]<size_t... I>(std::index_sequence<I...>) {
    ((slots[I] = reinterpret_cast<void*>(UnprovidedOperation<First + static_cast<int>(I)>)), ...);
  };
  fill(std::make_index_sequence<N>{});
}

}  // namespace

// The descriptors and interfaces are members whose addresses go into the PPI database, so the
// object must stay where it is for as long as the foundation uses them. smbusBlock_ is a copy of
// its own because block writes change it.
OtherModules::OtherModules(Context& context, PeiFoundation& pei, const Board& board)
    : context_(context),
      pei_(pei),
      pmicOpsHob_(board.pmic.opsHob),
      variables_(board.variables),
      smbus_(board.smbus),
      smbusBlock_(board.smbus.block) {
  variablePpi_.GetVariable = GetVariable;
  variablePpi_.NextVariableName = reinterpret_cast<void*>(UnprovidedOperation<1>);
  stallPpi_.Resolution = 1;
  stallPpi_.Stall = Stall;
  // Slots 0 to 18 come before the two setters and 21 to 30 after them, so the numbers 19 and 20
  // belong to SetPointer and SetBoolean.
  fillUnprovided<19, 0>(pcdPpi_.GetAndSetOperations);
  pcdPpi_.SetPointer = SetPcdPointer;
  pcdPpi_.SetBoolean = SetPcdBoolean;
  fillUnprovided<10, 21>(pcdPpi_.ExtendedOperations);
  // The driver takes the PMIC type fitted on the board, while the plain tables in
  // publishPmicOpsHob go by the type named for the HOB.
  if (pmicOpsHob_ && pmicOpsHob_->otherDriver) {
    pmicDriver_.emplace(context, board.pmic.type, pmicOpsHob_->writesWaitForTheWire);
  }
  earlierBoardHook_.Size = sizeof(BOARD_HOOK_PPI);
  smbusPpi_.Execute = SmbusExecute;
  smbusPpi_.ArpDevice = reinterpret_cast<void*>(UnprovidedOperation<101>);
  smbusPpi_.GetArpMap = reinterpret_cast<void*>(UnprovidedOperation<102>);
  smbusPpi_.Notify = reinterpret_cast<void*>(UnprovidedOperation<103>);

  // All six descriptors are filled, whichever the board wants, before the first install, because
  // installPpi reads flags and GUID at once. The SMBus one waits for installSmbusPpi.
  variableDescriptor_ = {kInstall, &published::kReadOnlyVariable2Ppi, &variablePpi_};
  stallDescriptor_ = {kInstall, &published::kStallPpi, &stallPpi_};
  pcdDescriptor_ = {kInstall, &published::kPcdPpi, &pcdPpi_};
  smbusDescriptor_ = {kInstall, &published::kSmbusPpi, &smbusPpi_};
  handoffDescriptor_ = {kInstall, &published::kHandoffInfoPpi, &handoffPpi_};
  earlierBoardHookDescriptor_ = {kInstall, &published::kBoardHookPpi, &earlierBoardHook_};

  if (board.variablePpi) {
    pei.installPpi(&variableDescriptor_, "variable store");
  }
  if (board.stallPpi) {
    pei.installPpi(&stallDescriptor_, "stall service");
  }
  if (board.pcdPpi) {
    pei.installPpi(&pcdDescriptor_, "PCD database");
  }
  // Installed before the module runs, so among the PPIs with this GUID the earlier module's comes
  // first in the order that locatePpi counts.
  if (board.earlierBoardHook) {
    pei.installPpi(&earlierBoardHookDescriptor_, "earlier board module");
  }
  if (board.handoffDisplacement) {
    handoffPpi_.VolumeDisplacement = *board.handoffDisplacement;
    pei.installPpi(&handoffDescriptor_, "handoff module");
  }
}

// GetVariable's contract: a missing variable fails with EFI_NOT_FOUND; a buffer
// smaller than the data fails with EFI_BUFFER_TOO_SMALL and the size needed; else the
// data and their size are returned. A read that fails in the store (an injected fault)
// leaves the buffer as a store that fails part-way may: not the caller's bytes.
EFI_STATUS OtherModules::getVariable(const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes, UINTN* dataSize,
                                     void* data) {
  context_.spend(cost::kService);
  std::string detail = name != nullptr ? "\"" + narrow(name) + "\"" : "(null)";
  if (vendor != nullptr) {
    detail += " " + guidName(*vendor);
  }
  if (dataSize != nullptr) {
    detail += ", buffer of " + std::to_string(*dataSize) + " bytes";
  }
  // The entry stays open until the function returns, and finish puts the status in it, so each way
  // out below goes through finish.
  OpenEntry call(context_.trace(), context_.noteEntry(Space::Service, "GetVariable", detail));
  auto finish = [&](EFI_STATUS status) {
    call.entry().value = status;
    return status;
  };
  if (auto failure = pei_.faults().call(Service::GetVariable, detail)) {
    if (data != nullptr && dataSize != nullptr) {
      std::fill_n(static_cast<uint8_t*>(data), *dataSize, kUninitializedMemory);
    }
    return finish(*failure);
  }
  if (name == nullptr || vendor == nullptr || dataSize == nullptr) {
    return finish(published::EFI_INVALID_PARAMETER);
  }
  for (const VariableSpec& variable : variables_) {
    if (variable.name != name || !(variable.vendor == *vendor)) {
      continue;
    }
    UINTN size = static_cast<UINTN>(variable.data.size());
    // With 10 bytes stored and a buffer of 4, *dataSize becomes 10 and nothing is copied, nor are
    // the attributes written. This comes before the check of data, so a caller can pass null and
    // size 0 to learn the size.
    if (*dataSize < size) {
      *dataSize = size;
      return finish(published::EFI_BUFFER_TOO_SMALL);
    }
    // Reached only when the stated size is enough, so a null buffer is a wrong argument here, even
    // for an empty variable.
    if (data == nullptr) {
      return finish(published::EFI_INVALID_PARAMETER);
    }
    // std::copy: an empty variable has no data pointer to hand to memcpy.
    std::copy(variable.data.begin(), variable.data.end(), static_cast<uint8_t*>(data));
    *dataSize = size;
    if (attributes != nullptr) {
      *attributes = variable.attributes;
    }
    return finish(published::EFI_SUCCESS);
  }
  return finish(published::EFI_NOT_FOUND);
}

// A stall that fails returns at once, without the wait.
EFI_STATUS OtherModules::stall(UINTN microseconds) {
  std::string detail = std::to_string(microseconds) + " us";
  context_.note(Space::Service, "Stall", detail);
  if (auto failure = pei_.faults().call(Service::Stall, detail)) {
    context_.spend(cost::kService);
    return *failure;
  }
  // Simulated time is in nanoseconds. Widening first keeps the product from wrapping: 5,000,000 us
  // is 5,000,000,000 ns, more than 32 bits hold.
  context_.spend(cost::kService + uint64_t{microseconds} * 1000);
  return published::EFI_SUCCESS;
}

// Stores a copy of the caller's bytes under the token, replacing an earlier value. A fault or a
// bad argument leaves the stored value as it was; a null buffer with size 0 stores an empty value.
EFI_STATUS OtherModules::setPcdPointer(UINTN token, UINTN* size, const void* buffer) {
  context_.spend(cost::kService);
  if (auto failure = pei_.faults().call(Service::PcdSetPointer, "token " + std::to_string(token))) {
    context_.note(Space::Service, "PcdSetPointer", "token " + std::to_string(token) + ": not stored");
    return *failure;
  }
  if (size == nullptr || (buffer == nullptr && *size != 0)) {
    context_.note(Space::Service, "PcdSetPointer", "token " + std::to_string(token) + ": invalid arguments");
    return published::EFI_INVALID_PARAMETER;
  }
  auto* bytes = static_cast<const uint8_t*>(buffer);
  pcd_[token] = {false, std::vector<uint8_t>(bytes, bytes + *size)};
  context_.note(Space::Service, "PcdSetPointer",
                "token " + std::to_string(token) + ", " + std::to_string(*size) + " bytes");
  return published::EFI_SUCCESS;
}

EFI_STATUS OtherModules::setPcdBoolean(UINTN token, BOOLEAN value) {
  context_.spend(cost::kService);
  if (auto failure = pei_.faults().call(Service::PcdSetBoolean, "token " + std::to_string(token))) {
    context_.note(Space::Service, "PcdSetBoolean", "token " + std::to_string(token) + ": not stored");
    return *failure;
  }
  // Stored as given: a BOOLEAN other than 0 or 1 is a fault of the caller that a reader
  // comparing with TRUE would meet.
  pcd_[token] = {true, {value}};
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  context_.note(Space::Service, "PcdSetBoolean",
                "token " + std::to_string(token) + " = " +
                    (value == 0   ? "false"
                     : value == 1 ? "true"
                                  : text));
  return published::EFI_SUCCESS;
}

void OtherModules::installSmbusPpi() { pei_.installPpi(&smbusDescriptor_, "SMBus controller"); }

// Picks a table, the driver's before a plain one, and copies it by value into a new GUID HOB. A
// board without the HOB makes this a no-op; a type without a table or a full HOB list throws.
void OtherModules::publishPmicOpsHob() {
  if (!pmicOpsHob_) {
    return;
  }
  PMIC_OPS table{};
  if (pmicDriver_) {
    table = pmicDriver_->table();
  } else {
    switch (pmicOpsHob_->type) {
      case PmicType::None: throw BenchError("board: a PMIC_OPS_HOB carries the table of a PMIC type");
      case PmicType::Type1: table = gPmicType1Ops; break;
      case PmicType::Type5: table = gPmicType5Ops; break;
      case PmicType::Type6: table = gPmicType6Ops; break;
    }
  }
  // A table one slot short: rounded up to 8 its length still falls short of a whole table.
  uint32_t bytes = pmicOpsHob_->truncated ? sizeof(PMIC_OPS) - 4 : sizeof(PMIC_OPS);
  void* hob = nullptr;
  if (pei_.createHob(published::EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(sizeof(EFI_HOB_GUID_TYPE) + bytes),
                     &hob) != published::EFI_SUCCESS) {
    throw BenchError("board: no room for the PMIC_OPS_HOB");
  }
  // createHob writes only the generic header, so the name has to be filled in here. The table
  // starts right behind the name, at guidHob + 1, which is where findGuidHob points its callers.
  auto* guidHob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  guidHob->Name = published::kPmicOpsHob;
  std::memcpy(guidHob + 1, &table, bytes);
}

OtherPmicDriver& OtherModules::pmicDriver() {
  if (!pmicDriver_) {
    throw BenchError("the module called the other module's PMIC driver on a board without it");
  }
  return *pmicDriver_;
}

// The device at 0x69 on the SMBus: an identification register (command 0x87) and a
// 32-byte block (command 0x00). Any other address is not acknowledged.
EFI_STATUS OtherModules::smbusExecute(UINTN address, UINTN command, UINTN operation, bool pec, UINTN* length,
                                      void* buffer) {
  context_.spend(cost::kService);
  char detail[104];
  std::snprintf(detail, sizeof detail, "address 0x%02x, command 0x%02x, operation %u, length %u%s", address, command,
                operation, length != nullptr ? *length : 0u, pec ? ", PEC" : "");
  OpenEntry call(context_.trace(), context_.noteEntry(Space::Service, "SmbusExecute", detail));
  auto finish = [&](EFI_STATUS status) {
    call.entry().value = status;
    return status;
  };
  if (auto failure = pei_.faults().call(Service::SmbusExecute, detail)) {
    return finish(*failure);
  }
  if (length == nullptr || buffer == nullptr) {
    return finish(published::EFI_INVALID_PARAMETER);
  }
  if (address != kSmbusDeviceAddress || !smbus_.present) {
    return finish(published::EFI_DEVICE_ERROR);
  }
  if (pec && smbus_.checksPec) {
    context_.note(Space::Bench, "smbus", "the device at 0x69 refused a transfer with a packet error code");
    return finish(published::EFI_DEVICE_ERROR);
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  if (operation == published::EfiSmbusReadByte && command == kSmbusIdentificationCommand && *length >= 1) {
    bytes[0] = smbus_.identification;
    *length = 1;
    return finish(published::EFI_SUCCESS);
  }
  if (operation == published::EfiSmbusReadBlock && command == kSmbusBlockCommand) {
    UINTN count = static_cast<UINTN>(std::min<size_t>(smbusBlock_.size(), *length));
    std::copy_n(smbusBlock_.begin(), count, bytes);
    *length = static_cast<UINTN>(smbusBlock_.size());
    return finish(published::EFI_SUCCESS);
  }
  // The write replaces the whole block, length included: after 16 bytes the block holds 16,
  // whatever it held before.
  if (operation == published::EfiSmbusWriteBlock && command == kSmbusBlockCommand && *length <= 32) {
    smbusBlock_.assign(bytes, bytes + *length);
    return finish(published::EFI_SUCCESS);
  }
  // What is left, such as a byte read with *length 0, ends in an exception and not in a status.
  throw BenchError(std::string("the SMBus device at 0x69 has no such transfer: ") + detail);
}

}  // namespace sim
