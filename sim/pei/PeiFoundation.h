// The PEI Foundation the module runs under: the services table with its PI layout,
// found through the IDT; the PPI database with notifications; the boot mode; the HOB
// list, from which pool and pages are carved; and injected allocation failures.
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
#include "pi/PiTypes.h"

namespace sim {

class Machine;
class OtherModules;

// Where the PEI Foundation keeps its data in the simulated RAM.
namespace pei_layout {
constexpr uint32_t kServicesTable = 0x10000000;
constexpr uint32_t kServicesPointer = 0x10000100;
constexpr uint32_t kIdtBase = 0x10001000;  // the dword below it points to kServicesPointer
constexpr uint16_t kIdtLimit = 0x7FF;
constexpr uint32_t kHobListBase = 0x10010000;
constexpr uint32_t kMemoryTop = 0x17000000;
// RAM above the PEI memory, for what a board places there before the boot (content an
// earlier boot left, such as a previous sideband buffer).
constexpr uint32_t kBoardRamBase = 0x17000000;
constexpr uint32_t kBoardRamEnd = 0x18000000;
}  // namespace pei_layout

// Content of pool and pages before the module writes them: pool memory is not
// cleared, and a module that relies on it being zero shows this pattern.
constexpr uint8_t kUninitializedMemory = 0xCC;

class PeiFoundation {
 public:
  PeiFoundation(Machine& machine, const Board& board);
  ~PeiFoundation();

  const EFI_PEI_SERVICES** services() const;
  EFI_HOB_HANDOFF_INFO_TABLE* handoff() const;
  OtherModules& others() { return *others_; }

  // The services. Installer names who asked: "peiboard" for the module, the name of
  // a simulated module otherwise.
  EFI_STATUS installPpi(const EFI_PEI_PPI_DESCRIPTOR* list, const std::string& installer);
  EFI_STATUS reInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi, const EFI_PEI_PPI_DESCRIPTOR* newPpi,
                          const std::string& installer);
  EFI_STATUS locatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi);
  EFI_STATUS notifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list, const std::string& registrant);
  EFI_STATUS getBootMode(EFI_BOOT_MODE* bootMode);
  EFI_STATUS setBootMode(EFI_BOOT_MODE bootMode);
  EFI_STATUS getHobList(void** hobList);
  EFI_STATUS createHob(uint16_t type, uint16_t length, void** hob);
  EFI_STATUS allocatePages(uint32_t memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS allocatePool(UINTN size, void** buffer);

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
  uint32_t allocationCount() const { return allocationCount_; }

 private:
  void placeBrokenHob(Board::HobCorruption corruption);
  void notify(const EFI_PEI_PPI_DESCRIPTOR& ppi);
  void invoke(Notification& notification, const EFI_PEI_PPI_DESCRIPTOR& ppi);
  bool allocationFails(uint64_t bytes);

  Machine& machine_;
  const Board& board_;
  EFI_BOOT_MODE bootMode_;
  std::vector<InstalledPpi> ppis_;
  std::vector<Notification> notifications_;
  std::vector<CallbackCall> callbackCalls_;
  uint32_t allocationCount_ = 0;
  std::unique_ptr<OtherModules> others_;
};

}  // namespace sim
