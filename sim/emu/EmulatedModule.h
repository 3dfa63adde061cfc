// The shipped image on an emulated IA-32 processor (the Unicorn engine, in this
// process), wired to the machine's own models:
//  - the bench's RAM is mapped at its own address, so a pointer means the same to the
//    module and to the bench; the image is loaded into it (ImageLoader), its read-only
//    sections read-only; the flash window is read-only; every other address is the
//    machine's memory-mapped space, reached with the width the instruction used;
//  - each privileged instruction of the image, found by disassembling its code, is
//    performed through the bench primitive the host build calls (IN and OUT, RDMSR,
//    WRMSR, RDTSC, CPUID, PAUSE, CLI, STI, PUSHF, WBINVD, INVD, MOV CRn, SIDT, SGDT,
//    LGDT), as is the register access of the MmioRead and MmioWrite primitives, and
//    PhysicalAddressToPointer is recorded as the host build records it;
//  - the PEI services table and the operations of other modules' PPIs point at trap
//    addresses, where the bench's native service runs with the cdecl arguments from
//    the guest stack; the bench calls into the module by nested emulation up to a
//    return trap;
//  - the module runs on a stack region of cache-as-RAM size, painted before each call
//    so that the deepest use of every function the bench calls can be read back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "context/ModuleInterface.h"
#include "emu/Symbols.h"

namespace sim {

class Machine;

// Where the image runs, in the part of the RAM above the PEI memory.
namespace emu_layout {
constexpr uint32_t kImageBase = 0x17C00000;
constexpr uint32_t kStackBase = 0x17D00000;
constexpr uint32_t kStackSize = 0x10000;  // 64 KiB, the processor's cache-as-RAM
// Guest-only memory below the RAM: one HLT per trap, and the copies of other
// modules' PPI interfaces that the module reads.
constexpr uint32_t kShadowBase = 0x0FFE0000;
constexpr uint32_t kTrapBase = 0x0FFF0000;
constexpr uint32_t kTrapSize = 0x10000;
}  // namespace emu_layout

// The shipped module: the image, its link map (beside it, with the extension .map),
// and the image's SHA-256.
struct ModuleImage {
  std::string path;
  std::vector<uint8_t> bytes;
  std::string mapPath;
  std::string sha256;
};
// Throws ImageError when the image or its map cannot be read.
ModuleImage readModuleImage(const std::string& path);

class EmulatedModule final : public ModuleInterface {
 public:
  // Loads the image into the machine's RAM and wires the emulated processor; the
  // machine then runs it (Machine::runModule).
  EmulatedModule(Machine& machine, const ModuleImage& image);
  ~EmulatedModule() override;

  std::string description() const override;
  EFI_STATUS entry(const EFI_PEI_SERVICES** services) override;

  // The deepest stack use of each module function the bench called, in bytes from the
  // caller's stack pointer (the return address counts).
  const std::map<std::string, uint32_t>& stackDepths() const;
  const SymbolTable& symbols() const;

  // Counts the instructions the processor executes from here on, by the function of
  // the image they lie in (a block hook: it slows the emulation, for measurements).
  void countInstructions();
  const std::map<std::string, uint64_t>& instructionsByFunction() const;

 protected:
  uint64_t callWords(uint32_t address, const Word* words, size_t count) override;

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

}  // namespace sim
