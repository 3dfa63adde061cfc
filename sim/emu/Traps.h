// The calls out of the module, across its edge. Each function of the bench the module
// may call (a PEI service, an operation of another module's PPI) gets a trap address of
// its own, whose hook runs the native function with the cdecl argument words of the
// guest stack and returns to the module with its result. The PEI services table gets a
// trap in each slot that holds a function; another module's PPI interface reaches the
// module as a copy with its operations trapped; a PMIC_OPS table that another module
// published holds the image's functions in place of the host build's, and traps in
// place of the bench's own.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace sim {

class GuestMemory;
class GuestProcessor;
class PeiFoundation;
class PhysicalMemory;
class SymbolTable;

// The function of the bench a word of the module holds, if it holds one: the bench's
// own code (as the host build calls it), or a trap address of the emulated run under
// way in this process (as the image calls it), as the native function it stands for.
std::optional<uintptr_t> benchFunctionAt(uint32_t address);

class Traps {
 public:
  // Traps the services table and translates the PMIC tables the handoff holds.
  Traps(GuestProcessor& processor, const GuestMemory& memory, PhysicalMemory& ram, PeiFoundation& pei,
        const SymbolTable& symbols);
  ~Traps();
  Traps(const Traps&) = delete;
  Traps& operator=(const Traps&) = delete;

  // An interface pointer as the module may use it: its own, or a copy of another
  // module's with its operations trapped. Throws a BenchError for an interface no PPI
  // the emulated run knows describes.
  uint32_t visibleInterface(uint32_t interface);
  // The interface of a PPI the PEI Foundation holds.
  bool isInterface(uint32_t address) const;
  // The native function of a trap address.
  std::optional<uintptr_t> nativeOf(uint32_t address) const;
  // A trap as a frame of the guest's calls: the bench function it runs, by its
  // identifier, in brackets ("[InstallPpiService]", "[Stall]").
  std::string frameName(uint32_t address) const;

 private:
  // Runs after the native call, with the argument words and the result.
  using After = std::function<void(const uint32_t* arguments, uint64_t result)>;
  struct Trap {
    uintptr_t native;
    uint32_t flashPointerArguments;  // bit n: argument n is a memory pointer that may lie in the flash
    After after;
  };

  uint32_t trapFor(uintptr_t native, uint32_t flashPointerArguments = 0, After after = nullptr);
  static void onTrap(uc_engine*, uint64_t address, uint32_t, void* self);
  void runTrap(const Trap& trap);
  void trapServicesTable();
  void translatePmicTables();

  GuestProcessor& processor_;
  const GuestMemory& memory_;
  PhysicalMemory& ram_;
  PeiFoundation& pei_;
  const SymbolTable& symbols_;  // the image's
  std::deque<Trap> traps_;      // by address from the trap base; a trap in use stays put while others are added
  std::unordered_map<uintptr_t, uint32_t> trapOfNative_;
  std::unordered_map<uint32_t, uint32_t> shadows_;  // the copy of each interface
  uint32_t shadowUsed_ = 0;
};

}  // namespace sim
