/*
 * Plays the part of the PEI Foundation: it lays out the services table and the HOB list in
 * simulated memory and keeps PPIs and notifications in vectors. The module calls through the table
 * into free functions, which find the foundation by current() and pass Caller::Module where
 * injected faults apply. Each service runs as a traced call, and installing a PPI runs the
 * matching callbacks before it returns. HOBs grow upwards and pages are taken from the top; the
 * hand-off HOB at the head of the list holds both limits of free memory.
 */
#include "pei/PeiFoundation.h"

#include <cstring>
#include <vector>

#include "base/Text.h"
#include "context/Context.h"
#include "pei/OtherModules.h"
#include "pi/Names.h"
#include "pi/PublishedValues.h"

namespace sim {

namespace {

const char* const kModule = "peiboard";

PeiFoundation& foundation() { return PeiFoundation::current(); }

// A service call in the trace; its status is filled in when it returns.
class TracedCall {
 public:
  // Charges the cost of a service before the entry is made, and keeps the entry open for the life
  // of the object.
  TracedCall(const char* name, std::string_view detail)
      : entry_(Context::current().trace(), spentEntry(Context::current(), name, detail)) {}
  // Meant for return statements: return call(status) records the status and passes it on
  // unchanged, so a path that returns without it leaves the entry without a status.
  EFI_STATUS operator()(EFI_STATUS status) {
    entry_.entry().value = status;
    return status;
  }
  std::string_view detail() { return entry_.entry().detail; }

 private:
  static TraceEntry spentEntry(Context& context, const char* name, std::string_view detail) {
    context.spend(cost::kService);
    return context.noteEntry(Space::Service, name, detail);
  }
  OpenEntry entry_;
};

EFI_STATUS EFIAPI InstallPpiService(const EFI_PEI_SERVICES**, const EFI_PEI_PPI_DESCRIPTOR* list) {
  return foundation().installPpi(list, kModule, Caller::Module);
}
EFI_STATUS EFIAPI ReInstallPpiService(const EFI_PEI_SERVICES**, const EFI_PEI_PPI_DESCRIPTOR* oldPpi,
                                      const EFI_PEI_PPI_DESCRIPTOR* newPpi) {
  return foundation().reInstallPpi(oldPpi, newPpi, kModule, Caller::Module);
}
EFI_STATUS EFIAPI LocatePpiService(const EFI_PEI_SERVICES**, const EFI_GUID* guid, UINTN instance,
                                   EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  return foundation().locatePpi(guid, instance, descriptor, ppi, Caller::Module);
}
EFI_STATUS EFIAPI NotifyPpiService(const EFI_PEI_SERVICES**, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  return foundation().notifyPpi(list, kModule, Caller::Module);
}
EFI_STATUS EFIAPI GetBootModeService(const EFI_PEI_SERVICES**, EFI_BOOT_MODE* bootMode) {
  return foundation().getBootMode(bootMode, Caller::Module);
}
EFI_STATUS EFIAPI SetBootModeService(const EFI_PEI_SERVICES**, EFI_BOOT_MODE bootMode) {
  return foundation().setBootMode(bootMode);
}
EFI_STATUS EFIAPI GetHobListService(const EFI_PEI_SERVICES**, void** hobList) {
  return foundation().getHobList(hobList, Caller::Module);
}
EFI_STATUS EFIAPI CreateHobService(const EFI_PEI_SERVICES**, uint16_t type, uint16_t length, void** hob) {
  return foundation().createHob(type, length, hob, Caller::Module);
}
EFI_STATUS EFIAPI InstallPeiMemoryService(const EFI_PEI_SERVICES**, EFI_PHYSICAL_ADDRESS, uint64_t) {
  throw BenchError("the module called InstallPeiMemory, which belongs to the memory initialization");
}
EFI_STATUS EFIAPI AllocatePagesService(const EFI_PEI_SERVICES**, uint32_t memoryType, UINTN pages,
                                       EFI_PHYSICAL_ADDRESS* memory) {
  return foundation().allocatePages(memoryType, pages, memory, Caller::Module);
}
EFI_STATUS EFIAPI AllocatePoolService(const EFI_PEI_SERVICES**, UINTN size, void** buffer) {
  return foundation().allocatePool(size, buffer, Caller::Module);
}
// A copy or a fill reaches only as far as the memory its range starts in: beyond the
// end of the RAM or the top of the address space, and anywhere in the flash for a
// write, nothing answers. As for any access nothing decodes (the bench stops in strict
// mode), the bytes read there are all ones and the bytes written there go nowhere.
void EFIAPI CopyMemService(void* destination, const void* source, UINTN length) {
  Context& context = Context::current();
  const PhysicalMemory& memory = context.memory();
  TracedCall call("CopyMem", lowerHex(memory.physicalOf(source)) + " -> " + lowerHex(memory.physicalOf(destination)) +
                                 ", " + lowerHex(length) + " bytes");
  // The counts say how many bytes from the start can be read and written. With 0x20 asked, 0x10
  // readable and 0x18 writable, 16 real bytes and 8 bytes of 0xFF are written and the last 8 go
  // nowhere.
  size_t readable = memory.reachable(source, length, false);
  size_t writable = memory.reachable(destination, length, true);
  if (readable == length && writable == length) {
    std::memmove(destination, source, length);
    return;
  }
  // Both reports name the first address that does not answer, and come before any byte is moved.
  if (readable < length) {
    context.undecoded(Space::Memory, false, memory.physicalOf(source) + static_cast<uint32_t>(readable), 0, 0);
  }
  if (writable < length) {
    context.undecoded(Space::Memory, true, memory.physicalOf(destination) + static_cast<uint32_t>(writable), 0, 0);
  }
  // The copy goes through a buffer, so an overlap cannot spoil the source, and the buffer starts
  // as all ones for the part that is not read.
  std::vector<uint8_t> bytes(length, 0xFF);
  std::memcpy(bytes.data(), source, readable);
  std::memcpy(destination, bytes.data(), writable);
}
void EFIAPI SetMemService(void* buffer, UINTN size, uint8_t value) {
  Context& context = Context::current();
  const PhysicalMemory& memory = context.memory();
  TracedCall call("SetMem",
                  lowerHex(memory.physicalOf(buffer)) + ", " + lowerHex(size) + " bytes of " + lowerHex(value));
  size_t writable = memory.reachable(buffer, size, true);
  if (writable < size) {
    context.undecoded(Space::Memory, true, memory.physicalOf(buffer) + static_cast<uint32_t>(writable), 0, value);
  }
  std::memset(buffer, value, writable);
}

// The slots the bench leaves empty: a call through one is a defect to see at once.
template <int Slot>
void EFIAPI UnprovidedService() {
  // The header takes 0x18 bytes and each slot 4, so slot 8, FfsFindNextVolume, is named as offset
  // 0x38.
  throw BenchError("the module called the PEI service at table offset " + hex(0x18 + 4 * Slot, 2) +
                   ", which the bench does not provide");
}

// The numbers given to UnprovidedService are positions in the table, counting InstallPpi as 0;
// they must stay in step with the order of the structure, or the offsets in the messages go wrong.
EFI_PEI_SERVICES makeServicesTable() {
  EFI_PEI_SERVICES table{};
  table.Hdr.Signature = published::PEI_SERVICES_SIGNATURE;
  table.Hdr.Revision = (1u << 16) | 70u;
  table.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table.InstallPpi = InstallPpiService;
  table.ReInstallPpi = ReInstallPpiService;
  table.LocatePpi = LocatePpiService;
  table.NotifyPpi = NotifyPpiService;
  table.GetBootMode = GetBootModeService;
  table.SetBootMode = SetBootModeService;
  table.GetHobList = GetHobListService;
  table.CreateHob = CreateHobService;
  table.FfsFindNextVolume = reinterpret_cast<void*>(UnprovidedService<8>);
  table.FfsFindNextFile = reinterpret_cast<void*>(UnprovidedService<9>);
  table.FfsFindSectionData = reinterpret_cast<void*>(UnprovidedService<10>);
  table.InstallPeiMemory = InstallPeiMemoryService;
  table.AllocatePages = AllocatePagesService;
  table.AllocatePool = AllocatePoolService;
  table.CopyMem = CopyMemService;
  table.SetMem = SetMemService;
  table.ReportStatusCode = reinterpret_cast<void*>(UnprovidedService<16>);
  table.ResetSystem = reinterpret_cast<void*>(UnprovidedService<17>);
  table.CpuIo = reinterpret_cast<void*>(UnprovidedService<18>);
  table.PciCfg = reinterpret_cast<void*>(UnprovidedService<19>);
  table.FfsFindFileByName = reinterpret_cast<void*>(UnprovidedService<20>);
  table.FfsGetFileInfo = reinterpret_cast<void*>(UnprovidedService<21>);
  table.FfsGetVolumeInfo = reinterpret_cast<void*>(UnprovidedService<22>);
  table.RegisterForShadow = reinterpret_cast<void*>(UnprovidedService<23>);
  table.FindSectionData3 = reinterpret_cast<void*>(UnprovidedService<24>);
  table.FfsGetFileInfo2 = reinterpret_cast<void*>(UnprovidedService<25>);
  table.ResetSystem2 = reinterpret_cast<void*>(UnprovidedService<26>);
  table.FreePages = reinterpret_cast<void*>(UnprovidedService<27>);
  return table;
}

template <typename T>
T* at(uint32_t address) {
  // An address of the simulated memory is used as a pointer as it stands, so that memory must be
  // mapped at the same addresses in this process before the constructor runs.
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// Adds 7 and clears the low three bits: 28 becomes 32, while 24 stays 24.
constexpr uint32_t alignHob(uint32_t length) { return (length + 7u) & ~7u; }

}  // namespace

// Builds the services table, the hand-off HOB with its end marker and the optional broken HOB,
// then creates the other modules, which install their PPIs through the reference they are given.
// current_ is set last, so nothing run from here may use current(). Context::current() must
// already work, because installPpi traces through it.
PeiFoundation::PeiFoundation(Context& context, const Board& board)
    : context_(context), bootMode_(board.bootMode), faults_(context, board.serviceFaults) {
  using namespace pei_layout;
  *at<EFI_PEI_SERVICES>(kServicesTable) = makeServicesTable();
  *at<uint32_t>(kServicesPointer) = kServicesTable;
  *at<uint32_t>(kIdtBase - 4) = kServicesPointer;
  // On IA-32, PEI code finds the services through the IDT register: the four bytes before the
  // table's base hold the services pointer, so the base loaded here has to match the address
  // written above.
  context.cpu().idtr = {kIdtLimit, kIdtBase};

  auto* phit = at<EFI_HOB_HANDOFF_INFO_TABLE>(kHobListBase);
  phit->Header = {published::EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  phit->Version = 0x0009;
  phit->BootMode = bootMode_;
  phit->EfiMemoryTop = kMemoryTop;
  phit->EfiMemoryBottom = kHobListBase;
  phit->EfiFreeMemoryTop = kMemoryTop;
  // The list starts with the hand-off HOB of 56 bytes and the end marker of 8, so free memory
  // begins 64 bytes above the base.
  uint32_t end = kHobListBase + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  *at<EFI_HOB_GENERIC_HEADER>(end) = {published::EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  phit->EfiEndOfHobList = end;
  phit->EfiFreeMemoryBottom = end + sizeof(EFI_HOB_GENERIC_HEADER);
  placeBrokenHob(board.hobCorruption);

  others_ = std::make_unique<OtherModules>(context, *this, board);
  current_ = this;
}

PeiFoundation::~PeiFoundation() { current_ = nullptr; }

// A GUID HOB header whose length is 0, or runs far past the end of the list. The
// Foundation itself knows the header's true extent and keeps appending after it.
void PeiFoundation::placeBrokenHob(Board::HobCorruption corruption) {
  if (corruption == Board::HobCorruption::None) {
    return;
  }
  EFI_HOB_HANDOFF_INFO_TABLE* phit = handoff();
  auto end = static_cast<uint32_t>(phit->EfiEndOfHobList);
  // A walker that adds the length stays on the spot with 0 and jumps 65,528 bytes ahead with
  // 0xFFF8. The end marker is placed 8 bytes on in both cases, and createHob, which goes by
  // EfiEndOfHobList and not by lengths, keeps working.
  uint16_t length = corruption == Board::HobCorruption::ZeroLength ? 0 : 0xFFF8;
  *at<EFI_HOB_GENERIC_HEADER>(end) = {published::EFI_HOB_TYPE_GUID_EXTENSION, length, 0};
  uint32_t newEnd = end + sizeof(EFI_HOB_GENERIC_HEADER);
  *at<EFI_HOB_GENERIC_HEADER>(newEnd) = {published::EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  phit->EfiEndOfHobList = newEnd;
  phit->EfiFreeMemoryBottom = newEnd + sizeof(EFI_HOB_GENERIC_HEADER);
}

const EFI_PEI_SERVICES** PeiFoundation::services() const {
  return at<const EFI_PEI_SERVICES*>(pei_layout::kServicesPointer);
}

EFI_HOB_HANDOFF_INFO_TABLE* PeiFoundation::handoff() const {
  return at<EFI_HOB_HANDOFF_INFO_TABLE>(pei_layout::kHobListBase);
}

// Returns the data behind the first GUID HOB with this name and room for dataSize bytes, or null.
// The length is tested as a minimum, because createHob rounds up: for 4 bytes of data the HOB
// needs at least 28 and is 32 long.
uint8_t* PeiFoundation::findGuidHob(const EFI_GUID& name, size_t dataSize) const {
  for (auto* hob = reinterpret_cast<uint8_t*>(handoff()); hob != nullptr;) {
    auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob);
    // A length below 8 cannot lead to a next HOB, and 0 would make the walk endless. A HOB that
    // leaves the RAM ends the search too.
    if (header->HobType == published::EFI_HOB_TYPE_END_OF_HOB_LIST ||
        header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) ||
        !context_.memory().isRam(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hob)), header->HobLength)) {
      return nullptr;
    }
    auto* guidHob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(hob);
    if (header->HobType == published::EFI_HOB_TYPE_GUID_EXTENSION &&
        header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) + dataSize && guidHob->Name == name) {
      return hob + sizeof(EFI_HOB_GUID_TYPE);
    }
    hob += header->HobLength;
  }
  return nullptr;
}

// Only calls marked as the module's reach the fault list; with another caller the service runs
// without injected failures. bytes gives the size of an allocation.
std::optional<EFI_STATUS> PeiFoundation::injected(Caller caller, Service service, std::string_view detail,
                                                  uint64_t bytes) {
  return caller == Caller::Module ? faults_.call(service, detail, bytes) : std::nullopt;
}

// Works in three passes: check and count, record, notify. All PPIs of the list are in the database
// before the first callback runs, so a callback for the first can already locate the last. The
// database keeps pointers to the descriptors, which must therefore outlive it.
EFI_STATUS PeiFoundation::installPpi(const EFI_PEI_PPI_DESCRIPTOR* list, const std::string& installer, Caller caller) {
  TracedCall call("InstallPpi", list != nullptr && list->Guid != nullptr ? guidName(*list->Guid) : "(null)");
  if (auto failure = injected(caller, Service::InstallPpi, call.detail())) {
    return call(*failure);
  }
  if (list == nullptr) {
    return call(published::EFI_INVALID_PARAMETER);
  }
  // The whole list is checked before anything of it is installed.
  size_t count = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR* d = list;; d++) {
    if ((d->Flags & published::EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr) {
      return call(published::EFI_INVALID_PARAMETER);
    }
    count++;
    if ((d->Flags & published::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  for (size_t i = 0; i < count; i++) {
    ppis_.push_back({&list[i], *list[i].Guid, installer, context_.clock().now()});
  }
  for (size_t i = 0; i < count; i++) {
    notify(list[i]);
  }
  return call(published::EFI_SUCCESS);
}

// Swaps a live descriptor, found by its address and not by GUID, for a new one and notifies for
// the new one alone. With nothing to replace it returns EFI_NOT_FOUND and changes nothing.
EFI_STATUS PeiFoundation::reInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi, const EFI_PEI_PPI_DESCRIPTOR* newPpi,
                                       const std::string& installer, Caller caller) {
  TracedCall call("ReInstallPpi", newPpi != nullptr && newPpi->Guid != nullptr ? guidName(*newPpi->Guid) : "(null)");
  if (auto failure = injected(caller, Service::ReInstallPpi, call.detail())) {
    return call(*failure);
  }
  if (oldPpi == nullptr || newPpi == nullptr || newPpi->Guid == nullptr ||
      (newPpi->Flags & published::EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
    return call(published::EFI_INVALID_PARAMETER);
  }
  for (size_t i = 0; i < ppis_.size(); i++) {
    if (ppis_[i].descriptor == oldPpi && !ppis_[i].replaced) {
      // The old entry stays in the vector; locatePpi and notifyPpi pass over entries with this
      // mark.
      ppis_[i].replaced = true;
      // The new entry takes the old one's place in the database order.
      ppis_.insert(ppis_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                   {newPpi, *newPpi->Guid, installer, context_.clock().now()});
      notify(*newPpi);
      return call(published::EFI_SUCCESS);
    }
  }
  return call(published::EFI_NOT_FOUND);
}

EFI_STATUS PeiFoundation::locatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                                    void** ppi, Caller caller) {
  TracedCall call("LocatePpi", guid != nullptr ? guidName(*guid) : "(null)");
  if (auto failure = injected(caller, Service::LocatePpi, call.detail())) {
    return call(*failure);
  }
  if (guid == nullptr || ppi == nullptr) {
    return call(published::EFI_INVALID_PARAMETER);
  }
  UINTN seen = 0;
  for (const InstalledPpi& installed : ppis_) {
    if (installed.replaced || !(installed.guid == *guid)) {
      continue;
    }
    // Counts live matches only, in database order. With a replaced entry followed by its successor
    // and one more of the same GUID, instance 0 is the successor and instance 1 the last.
    if (seen++ == instance) {
      if (descriptor != nullptr) {
        *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(installed.descriptor);
      }
      *ppi = installed.descriptor->Ppi;
      return call(published::EFI_SUCCESS);
    }
  }
  return call(published::EFI_NOT_FOUND);
}

EFI_STATUS PeiFoundation::notifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list, const std::string& registrant,
                                    Caller caller) {
  TracedCall call("NotifyPpi", list != nullptr && list->Guid != nullptr ? guidName(*list->Guid) : "(null)");
  if (auto failure = injected(caller, Service::NotifyPpi, call.detail())) {
    return call(*failure);
  }
  if (list == nullptr) {
    return call(published::EFI_INVALID_PARAMETER);
  }
  constexpr uint32_t kNotifyKinds =
      published::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | published::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
  size_t count = 0;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* d = list;; d++) {
    if ((d->Flags & kNotifyKinds) == 0 || d->Guid == nullptr || d->Notify == nullptr) {
      return call(published::EFI_INVALID_PARAMETER);
    }
    count++;
    if ((d->Flags & published::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  // first and count mark the new registrations, so older ones are not called again for PPIs they
  // have been told of.
  size_t first = notifications_.size();
  for (size_t i = 0; i < count; i++) {
    notifications_.push_back({&list[i], *list[i].Guid, registrant});
  }
  // Already installed PPIs are announced at once.
  for (size_t n = first; n < first + count; n++) {
    // Indexes and a fresh size() at every turn, since a callback may install PPIs or register
    // notifications and so move both vectors.
    for (size_t p = 0; p < ppis_.size(); p++) {
      if (!ppis_[p].replaced && ppis_[p].guid == notifications_[n].guid) {
        invoke(notifications_[n], *ppis_[p].descriptor);
      }
    }
  }
  return call(published::EFI_SUCCESS);
}

// Calls back in the order of registration, and at once, whether the descriptor asks for callback
// or dispatch.
void PeiFoundation::notify(const EFI_PEI_PPI_DESCRIPTOR& ppi) {
  for (size_t n = 0; n < notifications_.size(); n++) {
    if (notifications_[n].guid == *ppi.Guid) {
      invoke(notifications_[n], ppi);
    }
  }
}

void PeiFoundation::invoke(Notification& notification, const EFI_PEI_PPI_DESCRIPTOR& ppi) {
  notification.calls++;
  // Taken out of the notification before the call: if the callback registers another, the vector
  // may move and leave the reference dangling. callbackCalls_ is used by index for the same
  // reason, as callbacks can nest.
  const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor = notification.descriptor;
  OpenEntry entry(context_.trace(),
                  context_.noteEntry(Space::Service, "notify", "callback for " + guidName(*ppi.Guid)));
  size_t call = callbackCalls_.size();
  callbackCalls_.push_back({*ppi.Guid, context_.clock().now(), context_.clock().now(), std::nullopt});
  EFI_STATUS status;
  try {
    status = context_.module().call(descriptor->Notify, services(), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(descriptor),
                                    ppi.Ppi);
  } catch (const BootStop&) {
    // The boot ended inside the callback, so the record gets an end time but no status, and the
    // exception travels on.
    callbackCalls_[call].endNs = context_.clock().now();
    throw;
  }
  callbackCalls_[call].endNs = context_.clock().now();
  callbackCalls_[call].status = status;
  entry.entry().value = status;
}

EFI_STATUS PeiFoundation::getBootMode(EFI_BOOT_MODE* bootMode, Caller caller) {
  TracedCall call("GetBootMode", lowerHex(bootMode_));
  if (auto failure = injected(caller, Service::GetBootMode, call.detail())) {
    return call(*failure);
  }
  if (bootMode == nullptr) {
    return call(published::EFI_INVALID_PARAMETER);
  }
  *bootMode = bootMode_;
  return call(published::EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::setBootMode(EFI_BOOT_MODE bootMode) {
  TracedCall call("SetBootMode", lowerHex(bootMode));
  bootMode_ = bootMode;
  // The mode is held twice, in bootMode_ for GetBootMode and in the hand-off HOB for code that
  // reads the list; both must change together.
  handoff()->BootMode = bootMode;
  return call(published::EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::getHobList(void** hobList, Caller caller) {
  TracedCall call("GetHobList", "");
  if (auto failure = injected(caller, Service::GetHobList, call.detail())) {
    return call(*failure);
  }
  if (hobList == nullptr) {
    return call(published::EFI_INVALID_PARAMETER);
  }
  *hobList = handoff();
  return call(published::EFI_SUCCESS);
}

// The new HOB takes the place of the end-of-list HOB, which moves behind it. Lengths
// are rounded up to a multiple of 8 so that every HOB stays 8-byte aligned. The
// Foundation fills the generic header (type, length, reserved 0); the body is not
// cleared and reads kUninitializedMemory until the caller writes it.
EFI_STATUS PeiFoundation::createHob(uint16_t type, uint16_t length, void** hob, Caller caller) {
  TracedCall call("CreateHob", "type " + lowerHex(type) + ", " + lowerHex(length) + " bytes");
  if (auto failure = injected(caller, Service::CreateHob, call.detail())) {
    return call(*failure);
  }
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return call(published::EFI_INVALID_PARAMETER);
  }
  uint32_t size = alignHob(length);
  EFI_HOB_HANDOFF_INFO_TABLE* phit = handoff();
  auto end = static_cast<uint32_t>(phit->EfiEndOfHobList);
  // A length from 0xFFF9 up rounds to 0x10000, which the 16-bit HobLength cannot hold. The sum is
  // 64 bits wide so that it cannot wrap, and it includes the end marker that must follow.
  if (size > UINT16_MAX || uint64_t{end} + size + sizeof(EFI_HOB_GENERIC_HEADER) > phit->EfiFreeMemoryTop) {
    return call(published::EFI_OUT_OF_RESOURCES);
  }
  std::memset(at<uint8_t>(end), kUninitializedMemory, size);
  *at<EFI_HOB_GENERIC_HEADER>(end) = {type, static_cast<uint16_t>(size), 0};
  uint32_t newEnd = end + size;
  *at<EFI_HOB_GENERIC_HEADER>(newEnd) = {published::EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  // For a length of 28 the end marker moves up by 32, and free memory starts 8 bytes behind it.
  // Both fields must move together, as allocatePages measures from the second.
  phit->EfiEndOfHobList = newEnd;
  phit->EfiFreeMemoryBottom = newEnd + sizeof(EFI_HOB_GENERIC_HEADER);
  *hob = at<void>(end);
  return call(published::EFI_SUCCESS);
}

// Pages come from the top of free memory downwards, each allocation described by a
// memory-allocation HOB.
EFI_STATUS PeiFoundation::allocatePages(uint32_t memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS* memory, Caller caller) {
  TracedCall call("AllocatePages", lowerHex(pages) + " pages of type " + std::to_string(memoryType));
  if (memory == nullptr) {
    return call(published::EFI_INVALID_PARAMETER);
  }
  // Widened before the multiplication: 0x100000 pages are 4 GiB, which 32 bits would turn into 0.
  uint64_t bytes = uint64_t{pages} * 4096;
  if (auto failure = injected(caller, Service::AllocatePages, call.detail(), bytes)) {
    return call(*failure);
  }
  EFI_HOB_HANDOFF_INFO_TABLE* phit = handoff();
  uint64_t free = phit->EfiFreeMemoryTop - phit->EfiFreeMemoryBottom;
  // Room is needed for the pages and for the HOB that describes them, since the HOB list grows
  // into the same free memory from below. This check is what lets the result of createHob go
  // unread.
  if (pages == 0 || bytes + sizeof(EFI_HOB_MEMORY_ALLOCATION) > free) {
    return call(published::EFI_OUT_OF_RESOURCES);
  }
  auto base = static_cast<uint32_t>(phit->EfiFreeMemoryTop - bytes);
  void* hob = nullptr;
  createHob(published::EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), &hob);
  auto* allocation = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(hob);
  // The Foundation's own HOB is written whole: no name, reserved bytes zero.
  std::memset(reinterpret_cast<uint8_t*>(allocation) + sizeof(EFI_HOB_GENERIC_HEADER), 0,
              sizeof(EFI_HOB_MEMORY_ALLOCATION) - sizeof(EFI_HOB_GENERIC_HEADER));
  allocation->MemoryBaseAddress = base;
  allocation->MemoryLength = bytes;
  allocation->MemoryType = memoryType;
  phit->EfiFreeMemoryTop = base;
  std::memset(at<uint8_t>(base), kUninitializedMemory, static_cast<size_t>(bytes));
  *memory = base;
  return call(published::EFI_SUCCESS);
}

// Pool is a memory-pool HOB in the HOB list; its content is not cleared.
EFI_STATUS PeiFoundation::allocatePool(UINTN size, void** buffer, Caller caller) {
  TracedCall call("AllocatePool", lowerHex(size) + " bytes");
  if (buffer == nullptr) {
    return call(published::EFI_INVALID_PARAMETER);
  }
  if (auto failure = injected(caller, Service::AllocatePool, call.detail(), size)) {
    return call(*failure);
  }
  uint32_t length = sizeof(EFI_HOB_MEMORY_POOL) + size;
  // size is tested by itself because length may have wrapped: 0xFFFFFFFF plus 8 gives 7. The limit
  // of 65,528 for length leaves room for the rounding in createHob.
  if (size > UINT16_MAX || length > UINT16_MAX - 7) {
    return call(published::EFI_OUT_OF_RESOURCES);
  }
  void* hob = nullptr;
  if (published::EFI_ERROR(createHob(published::EFI_HOB_TYPE_MEMORY_POOL, static_cast<uint16_t>(length), &hob))) {
    return call(published::EFI_OUT_OF_RESOURCES);
  }
  uint8_t* data = static_cast<uint8_t*>(hob) + sizeof(EFI_HOB_MEMORY_POOL);
  std::memset(data, kUninitializedMemory, alignHob(length) - sizeof(EFI_HOB_MEMORY_POOL));
  *buffer = data;
  return call(published::EFI_SUCCESS);
}

}  // namespace sim
