// The shipped image on an emulated IA-32 processor (the Unicorn engine, in this
// process), wired to the machine's own models, in these parts:
//  - GuestProcessor: the emulated processor, and the faults of the module;
//  - GuestMemory: the bench's RAM at its own address, so that a pointer means the same
//    to the module and to the bench, with the image (loaded by ImageLoader) and its
//    read-only sections; the flash window read-only; every other address the machine's
//    memory-mapped space, reached with the width the instruction used;
//  - GuestPrimitives: each privileged instruction of the image, found by disassembling
//    its code (PrivilegedScan), performed through the bench primitive the host build
//    calls, as is the register access of the MmioRead and MmioWrite primitives; one the
//    bench does not perform is a fault;
//  - CodeGuard: each block the processor runs starts on an instruction the scan
//    decoded, with the stack pointer in its region, and within a budget of blocks
//    without virtual time;
//  - Traps: the PEI services table and the operations of other modules' PPIs point at
//    trap addresses, where the bench's native service runs with the cdecl arguments
//    from the guest stack;
//  - Profile: the deepest stack use of each function the bench calls, the
//    instructions executed by function, and the guest's calls (CallStacks).
// The bench calls into the module by nested emulation up to a return trap, on a stack
// region of cache-as-RAM size; any other end of a call is a fault of the module.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "context/ModuleInterface.h"
#include "emu/CallStacks.h"
#include "emu/GuestLayout.h"
#include "emu/ModuleImage.h"
#include "emu/Symbols.h"

namespace sim {

class GuestDebug;
class GuestProcessor;
class Machine;
struct LoadedImage;

class EmulatedModule final : public ModuleInterface {
 public:
  // Loads the image into the machine's RAM and wires the emulated processor; the
  // machine then runs it (Machine::runModule). Throws ImageError when the loader
  // refuses the image or its map holds no symbols; without a map, when the primitives
  // cannot be told by their code or the board needs the module's names (a PMIC_OPS_HOB
  // of the bench's functions, which the image's own replace by name).
  EmulatedModule(Machine& machine, const ModuleImage& image);
  ~EmulatedModule() override;

  std::string description() const override;
  EFI_STATUS entry(const EFI_PEI_SERVICES** services) override;

  // The deepest stack use of each module function the bench called, in bytes from the
  // caller's stack pointer (the return address counts).
  const std::map<std::string, uint32_t>& stackDepths() const;
  // The link map's names; without a map, none (addresses described as image offsets).
  const SymbolTable& symbols() const;

  // Counts the instructions the processor executes from here on (a block hook: it
  // slows the emulation, for measurements and coverage): by the function of the image
  // they lie in, named or by its address, and the code executed as merged [start, end)
  // guest address ranges.
  void countInstructions();
  std::map<std::string, uint64_t> instructionsByFunction() const;
  std::map<uint32_t, uint64_t> instructionsByFunctionAddress() const;
  std::vector<std::pair<uint32_t, uint32_t>> executedRanges() const;

  // Counts the instructions and follows the guest's calls from here on, before the boot
  // (the block hook does more: slower still): what each call stack cost, its callees'
  // not included, and each call on virtual time. The frames are named by the image's
  // functions, and a call of the bench through a trap as in Traps::frameName.
  void followCalls();
  std::vector<StackCost> callStacks() const;
  std::vector<GuestCall> guestCalls() const;
  // While calls are followed: the guest's calls under way, the innermost first.
  std::vector<ActiveCall> callsUnderWay() const;
  // The name of a frame's function (the address of its first instruction, or a trap).
  std::string frameName(uint32_t function) const;

  // For a debugger: the stops it asks of the guest, the processor it reads and writes,
  // and where the loader placed the image.
  GuestDebug& debug();
  GuestProcessor& processor();
  const LoadedImage& loaded() const;
  // A call into the module is under way: the guest, not the bench, is running.
  bool guestRunning() const;

 protected:
  uint64_t callWords(uint32_t address, const Word* words, size_t count) override;

 private:
  struct Guest;
  std::unique_ptr<Guest> guest_;
};

}  // namespace sim
