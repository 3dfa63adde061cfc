#include "emu/Traps.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "base/Outcome.h"
#include "base/Text.h"
#include "context/Memory.h"
#include "emu/GuestLayout.h"
#include "emu/GuestMemory.h"
#include "emu/GuestProcessor.h"
#include "emu/Interfaces.h"
#include "emu/Symbols.h"
#include "image/ImageError.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"

// The bench's own code: a word of another module's interface that lies here is a
// function the module may call, and gets a trap.
extern "C" char __executable_start[];
extern "C" char etext[];

namespace sim {

namespace {

using namespace emu_layout;

constexpr size_t kNativeArguments = 8;

bool isHostCode(uint32_t word) {
  return word >= reinterpret_cast<uintptr_t>(__executable_start) && word < reinterpret_cast<uintptr_t>(etext);
}

// Every argument of a cdecl function is a stack word the caller removes: a native
// function called with eight words reads those it has and ignores the rest, and
// leaves its result in EAX (EDX:EAX when 64 bits wide).
using NativeFunction = uint64_t(EFIAPI*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                         uint32_t);

}  // namespace

namespace {

// The traps of the emulated run under way: one at a time in a process, as its processor.
const Traps* activeTraps = nullptr;

}  // namespace

std::optional<uintptr_t> benchFunctionAt(uint32_t address) {
  if (isHostCode(address)) {
    return address;
  }
  if (activeTraps != nullptr) {
    return activeTraps->nativeOf(address);
  }
  return std::nullopt;
}

std::optional<uintptr_t> Traps::nativeOf(uint32_t address) const {
  if (address <= kReturnTrap || address - kTrapBase >= traps_.size()) {
    return std::nullopt;
  }
  return traps_[address - kTrapBase].native;
}

std::string Traps::frameName(uint32_t address) const {
  std::optional<uintptr_t> native = nativeOf(address);
  const Symbol* symbol = native ? hostSymbols().containing(static_cast<uint32_t>(*native)) : nullptr;
  if (symbol == nullptr) {
    return "[trap " + hex(address, 8) + "]";
  }
  // Without the source file that qualifies an identifier of internal linkage.
  return "[" + symbol->name.substr(symbol->name.rfind(':') + 1) + "]";
}

Traps::Traps(GuestProcessor& processor, const GuestMemory& memory, PhysicalMemory& ram, PeiFoundation& pei,
             const SymbolTable& symbols)
    : processor_(processor), memory_(memory), ram_(ram), pei_(pei), symbols_(symbols) {
  // The return trap: a call into the module runs until it gets there, so it needs no hook.
  traps_.push_back({0, 0, nullptr});
  processor.hook(UC_HOOK_CODE, reinterpret_cast<void*>(onTrap), this, kTrapBase + 1, kTrapBase + kTrapSize - 1);
  trapServicesTable();
  translatePmicTables();
  activeTraps = this;
}

Traps::~Traps() { activeTraps = nullptr; }

uint32_t Traps::trapFor(uintptr_t native, uint32_t flashPointerArguments, After after) {
  if (auto at = trapOfNative_.find(native); at != trapOfNative_.end()) {
    return at->second;
  }
  if (traps_.size() >= kTrapSize) {
    throw BenchError("the emulated run ran out of trap addresses");
  }
  auto address = kTrapBase + static_cast<uint32_t>(traps_.size());
  traps_.push_back({native, flashPointerArguments, std::move(after)});
  trapOfNative_[native] = address;
  return address;
}

void Traps::onTrap(uc_engine*, uint64_t address, uint32_t, void* self) {
  auto& traps = *static_cast<Traps*>(self);
  uint32_t index = static_cast<uint32_t>(address) - kTrapBase;
  if (index >= traps.traps_.size()) {
    traps.processor_.fault("jumped to " + hex(static_cast<uint32_t>(address), 8) +
                           " in the trap page, where no trap is");
    return;
  }
  traps.processor_.guarded([&] {
    if (traps.processor_.beforeInstruction(static_cast<uint32_t>(address))) {
      return 0;
    }
    traps.runTrap(traps.traps_[index]);
    traps.processor_.afterInstruction();
    return 0;
  });
}

void Traps::runTrap(const Trap& trap) {
  uint32_t esp = processor_.reg(UC_X86_REG_ESP);
  uint32_t returnAddress = processor_.readWord(esp);
  uint32_t arguments[kNativeArguments] = {};
  for (size_t i = 0; i < kNativeArguments; i++) {
    uint32_t word = 0;
    uc_mem_read(processor_.unicorn(), esp + 4 + 4 * i, &word, 4);  // beyond the stack's top reads as 0
    arguments[i] = word;
  }
  uint32_t native[kNativeArguments];
  std::copy(std::begin(arguments), std::end(arguments), native);
  for (size_t i = 0; i < kNativeArguments; i++) {
    if ((trap.flashPointerArguments >> i & 1) != 0 && native[i] >= PhysicalMemory::kFlashBase) {
      native[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ram_.translate(native[i])));
    }
  }
  auto function = reinterpret_cast<NativeFunction>(trap.native);
  uint64_t result = function(native[0], native[1], native[2], native[3], native[4], native[5], native[6], native[7]);
  if (trap.after) {
    trap.after(arguments, result);
  }
  processor_.setEdxEax(result);
  processor_.setReg(UC_X86_REG_ESP, esp + 4);
  processor_.setReg(UC_X86_REG_EIP, returnAddress);
}

// The services table in the RAM gets a trap in each slot that holds a function.
void Traps::trapServicesTable() {
  auto* words = reinterpret_cast<uint32_t*>(const_cast<EFI_PEI_SERVICES*>(*pei_.services()));
  for (size_t slot = sizeof(EFI_TABLE_HEADER) / 4; slot < sizeof(EFI_PEI_SERVICES) / 4; slot++) {
    if (!isHostCode(words[slot])) {
      continue;
    }
    size_t offset = slot * 4;
    uint32_t flashPointers = offset == offsetof(EFI_PEI_SERVICES, CopyMem)  ? 0b11
                             : offset == offsetof(EFI_PEI_SERVICES, SetMem) ? 0b01
                                                                            : 0;
    After after;
    if (offset == offsetof(EFI_PEI_SERVICES, LocatePpi)) {
      // LocatePpi(PeiServices, Guid, Instance, Descriptor, Ppi): the interface of
      // another module is handed over as a copy the module can read.
      after = [this](const uint32_t* arguments, uint64_t status) {
        if (static_cast<EFI_STATUS>(status) != published::EFI_SUCCESS || arguments[4] == 0) {
          return;
        }
        uint32_t interface = processor_.readWord(arguments[4]);
        uint32_t visible = visibleInterface(interface);
        processor_.write(arguments[4], &visible, 4);
      };
    }
    words[slot] = trapFor(words[slot], flashPointers, std::move(after));
  }
}

uint32_t Traps::visibleInterface(uint32_t interface) {
  if (interface == 0 || memory_.sharedWithModule(interface) || (interface >= kShadowBase && interface < kTrapBase)) {
    return interface;
  }
  if (auto at = shadows_.find(interface); at != shadows_.end()) {
    return at->second;
  }
  const EFI_GUID* guid = nullptr;
  for (const PeiFoundation::InstalledPpi& ppi : pei_.ppis()) {
    if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ppi.descriptor->Ppi)) == interface) {
      guid = &ppi.guid;
    }
  }
  std::optional<uint32_t> size = guid != nullptr ? interfaceSize(*guid) : std::nullopt;
  if (!size) {
    throw BenchError("the module is handed the interface at " + hex(interface, 8) +
                     ", which no PPI the emulated run knows describes");
  }
  std::vector<uint32_t> words((*size + 3) / 4);
  std::memcpy(words.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(interface)), *size);
  for (uint32_t& word : words) {
    if (isHostCode(word)) {
      word = trapFor(word);
    }
  }
  uint32_t shadow = kShadowBase + shadowUsed_;
  if (shadowUsed_ + words.size() * 4 > kTrapBase - kShadowBase) {
    throw BenchError("the emulated run ran out of room for interface copies");
  }
  processor_.write(shadow, words.data(), *size);
  shadowUsed_ += static_cast<uint32_t>(words.size() * 4 + 4) & ~3u;
  shadows_[interface] = shadow;
  return shadow;
}

bool Traps::isInterface(uint32_t address) const {
  for (const PeiFoundation::InstalledPpi& ppi : pei_.ppis()) {
    if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ppi.descriptor->Ppi)) == address) {
      return true;
    }
  }
  return false;
}

// A PMIC_OPS table that another module published holds the host build's functions of
// the module, for which the image gets its own, or the bench's functions of that
// other module's driver, which get traps as another module's PPI operations do.
void Traps::translatePmicTables() {
  std::optional<SymbolTable> shared;  // read only when a table is there to translate
  auto* hob = reinterpret_cast<uint8_t*>(pei_.handoff());
  while (ram_.isRam(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hob)), sizeof(EFI_HOB_GENERIC_HEADER))) {
    auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob);
    if (header->HobType == published::EFI_HOB_TYPE_END_OF_HOB_LIST ||
        header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      break;
    }
    auto* guidHob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(hob);
    if (header->HobType == published::EFI_HOB_TYPE_GUID_EXTENSION && header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        guidHob->Name == published::kPmicOpsHob) {
      auto* words = reinterpret_cast<uint32_t*>(guidHob + 1);
      size_t count = (header->HobLength - sizeof(EFI_HOB_GUID_TYPE)) / 4;
      if (symbols_.symbols().empty() && std::any_of(words, words + count, isHostCode)) {
        throw ImageError(
            "the board's PMIC_OPS_HOB holds functions of the bench, and only the link map tells the host build's "
            "functions of the module, which the image's own replace, from another module's driver: without "
            "the map the image cannot run this board");
      }
      if (!shared) {
        shared = hostSymbols().sharedWith(symbols_);
      }
      for (size_t i = 0; i < count; i++) {
        const Symbol* symbol = shared->containing(words[i]);
        if (symbol != nullptr) {
          words[i] = *symbols_.address(symbol->name) + (words[i] - symbol->address);
        } else if (isHostCode(words[i])) {
          words[i] = trapFor(words[i]);
        }
      }
    }
    hob += header->HobLength;
  }
}

}  // namespace sim
