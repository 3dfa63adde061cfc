// The PEI Foundation the module runs under: the services table with its PI layout,
// found through the IDT; the PPI database with notifications; the boot mode; the HOB
// list, from which pool and pages are carved; and, in front of every service the module
// calls, the layer that injects failures.
//
// A notification registered for a PPI that is already installed is called at once,
// during NotifyPpi, for every such instance, and again for each later installation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/Board.h"
#include "context/MemoryMap.h"
#include "pei/ServiceFaults.h"
#include "pi/PiTypes.h"

namespace sim {

class Context;
class OtherModules;

// Content of what the Foundation hands out before the module writes it: pool, pages
// and the body of a new HOB behind its generic header. None of them is cleared, and a
// module that relies on one being zero shows this pattern.
constexpr uint8_t kUninitializedMemory = 0xCC;

// Who calls a service: the module, through the services table or a PPI interface, or
// the bench itself (the flow, other modules, tests). Only the module's calls are
// counted and failed by the fault layer.
enum class Caller { Bench, Module };

class PeiFoundation {
 public:
  PeiFoundation(Context& context, const Board& board);
  ~PeiFoundation();
  PeiFoundation(const PeiFoundation&) = delete;
  PeiFoundation& operator=(const PeiFoundation&) = delete;

  // The Foundation of the current machine, which the services and the other modules'
  // PPIs, called by the module with no object, act on.
  static PeiFoundation& current() { return *current_; }

  const EFI_PEI_SERVICES** services() const;
  EFI_HOB_HANDOFF_INFO_TABLE* handoff() const;
  // The data of the first GUID HOB of this name whose data holds `dataSize` bytes, by
  // the bench's own walk of the HOB list (which stops at a HOB outside RAM or too
  // short to be one); nullptr when there is none.
  uint8_t* findGuidHob(const EFI_GUID& name, size_t dataSize) const;
  OtherModules& others() { return *others_; }

  // The services. Installer names who asked: "peiboard" for the module, the name of
  // a simulated module otherwise.
  EFI_STATUS installPpi(const EFI_PEI_PPI_DESCRIPTOR* list, const std::string& installer,
                        Caller caller = Caller::Bench);
  EFI_STATUS reInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi, const EFI_PEI_PPI_DESCRIPTOR* newPpi,
                          const std::string& installer, Caller caller = Caller::Bench);
  EFI_STATUS locatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi,
                       Caller caller = Caller::Bench);
  EFI_STATUS notifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list, const std::string& registrant,
                       Caller caller = Caller::Bench);
  EFI_STATUS getBootMode(EFI_BOOT_MODE* bootMode, Caller caller = Caller::Bench);
  EFI_STATUS setBootMode(EFI_BOOT_MODE bootMode);
  EFI_STATUS getHobList(void** hobList, Caller caller = Caller::Bench);
  EFI_STATUS createHob(uint16_t type, uint16_t length, void** hob, Caller caller = Caller::Bench);
  EFI_STATUS allocatePages(uint32_t memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS* memory,
                           Caller caller = Caller::Bench);
  EFI_STATUS allocatePool(UINTN size, void** buffer, Caller caller = Caller::Bench);

  // The fault layer; also what counts the module's calls of each service.
  ServiceFaultLayer& faults() { return faults_; }
  const ServiceFaultLayer& faults() const { return faults_; }

  struct InstalledPpi {
    const EFI_PEI_PPI_DESCRIPTOR* descriptor;
    EFI_GUID guid;
    std::string installer;
    uint64_t timeNs;
    bool replaced = false;  // a re-install put a newer descriptor in its place
  };
  struct Notification {
    const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor;
    EFI_GUID guid;
    std::string registrant;
    uint32_t calls = 0;
  };
  // One call of a notification callback.
  struct CallbackCall {
    EFI_GUID guid;
    uint64_t startNs;
    uint64_t endNs;
    std::optional<EFI_STATUS> status;  // empty when the callback did not return
  };
  const std::vector<CallbackCall>& callbackCalls() const { return callbackCalls_; }

  const std::vector<InstalledPpi>& ppis() const { return ppis_; }
  const std::vector<Notification>& notifications() const { return notifications_; }
  uint32_t allocationCount() const { return faults_.calls(Service::Allocation); }

 private:
  static inline PeiFoundation* current_ = nullptr;
  void placeBrokenHob(Board::HobCorruption corruption);
  void notify(const EFI_PEI_PPI_DESCRIPTOR& ppi);
  void invoke(Notification& notification, const EFI_PEI_PPI_DESCRIPTOR& ppi);
  // The injected failure of the module's call, if any (the bench's calls have none).
  std::optional<EFI_STATUS> injected(Caller caller, Service service, std::string_view detail, uint64_t bytes = 0);

  Context& context_;
  EFI_BOOT_MODE bootMode_;
  std::vector<InstalledPpi> ppis_;
  std::vector<Notification> notifications_;
  std::vector<CallbackCall> callbackCalls_;
  ServiceFaultLayer faults_;
  std::unique_ptr<OtherModules> others_;
};

}  // namespace sim
