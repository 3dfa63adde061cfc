/*
 * Builds the emulated guest around one image and carries calls between the bench and the module.
 * Construction loads the image, names and scans its code, wires the processor's helpers and then
 * has the machine run the module. Every call in goes through callWords, which lays a cdecl frame
 * on the guest stack, runs up to the return trap and returns EDX:EAX. Such a call may arrive while
 * an outer one is under way, so the outer call's registers and profile are set aside and put back.
 * The remaining methods pass questions on to the guest's parts.
 */
#include "emu/EmulatedModule.h"

#include <utility>
#include <vector>

#include "base/Text.h"
#include "context/Memory.h"
#include "emu/CodeGuard.h"
#include "emu/GuestDebug.h"
#include "emu/GuestMemory.h"
#include "emu/GuestPrimitives.h"
#include "emu/GuestProcessor.h"
#include "emu/ImageLoader.h"
#include "emu/PrivilegedScan.h"
#include "emu/Profile.h"
#include "emu/Traps.h"
#include "machine/Machine.h"

namespace sim {

namespace {

using namespace emu_layout;

// The image's executable sections as they lie in the RAM, relocated.
std::vector<CodeBytes> codeOf(const LoadedImage& image, const PhysicalMemory& memory) {
  std::vector<CodeBytes> code;
  for (const LoadedSection& section : image.sections) {
    if (section.executable) {
      // Pairs the guest address with a host pointer to the same bytes, so the scan reads the code
      // as loaded.
      code.push_back({section.address, {static_cast<const uint8_t*>(memory.translate(section.address)), section.size}});
    }
  }
  return code;
}

// The names of the image: its link map's, or, without one, none (addresses read as
// image offsets).
SymbolTable namesOf(const ModuleImage& image, const LoadedImage& loaded) {
  return image.linkMap ? parseLinkMap(*image.linkMap, image.mapPath, loaded.base).symbols
                       : SymbolTable::imageOffsets(loaded.base, loaded.size);
}

}  // namespace

// The members are built in declaration order, and the order matters: the names need the loaded
// base, the scan needs the primitives' names, and the later parts take references to the earlier
// ones. Reordering the fields would hand out parts not yet built.
struct EmulatedModule::Guest {
  Guest(Machine& machine, const ModuleImage& image)
      : sha256(image.sha256),
        loaded(loadImage(machine.memory(), image.bytes, kImageBase)),
        symbols(namesOf(image, loaded)),
        primitiveFunctions(image.linkMap ? symbols : primitivesByCode(codeOf(loaded, machine.memory()))),
        processor(machine.context(), symbols),
        memory(processor, machine.context(), loaded),
        code(scanCode(codeOf(loaded, machine.memory()), primitiveFunctions)),
        primitives(processor, machine.context(), std::move(code.privileged),
                   primitiveFunctions.address("PhysicalAddressToPointer")),
        guard(processor, machine.context(), std::move(code.starts)),
        traps(processor, memory, machine.memory(), machine.pei(), symbols),
        profile(processor, memory, guard, symbols, machine.clock()),
        debug(processor, primitives, loaded.base, loaded.base + loaded.size) {}

  std::string sha256;
  LoadedImage loaded;
  SymbolTable symbols;
  // The functions whose sites the privileged scan and the primitives need by name:
  // without a link map, found by their code.
  SymbolTable primitiveFunctions;
  GuestProcessor processor;
  GuestMemory memory;
  CodeScan code;  // handed on to the primitives and the guard
  GuestPrimitives primitives;
  CodeGuard guard;
  Traps traps;
  Profile profile;
  GuestDebug debug;
};

EmulatedModule::EmulatedModule(Machine& machine, const ModuleImage& image)
    : ModuleInterface(false), guest_(std::make_unique<Guest>(machine, image)) {
  // Running the module comes back into this object, so guest_ must be complete by now.
  machine.runModule(*this);
}

// Defined here because the unique_ptr can delete Guest only where its type is complete.
EmulatedModule::~EmulatedModule() = default;

std::string EmulatedModule::description() const { return "image, SHA-256 " + guest_->sha256; }

EFI_STATUS EmulatedModule::entry(const EFI_PEI_SERVICES** services) {
  // Neither word has an object size: the null first one passes unchanged, and the services
  // pointer, unless the module shares its memory, becomes the address Traps shows the guest.
  const Word words[] = {{0, true, 0, false},
                        {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(services)), true, 0, false}};
  return static_cast<EFI_STATUS>(callWords(guest_->loaded.entryPoint, words, 2));
}

uint64_t EmulatedModule::callWords(uint32_t address, const Word* words, size_t count) {
  GuestProcessor& processor = guest_->processor;
  Profile& profile = guest_->profile;
  bool nested = profile.callUnderWay();
  // A nested call continues below the interrupted frame; an outermost one starts at 0x17D00000 +
  // 0x10000 - 64 = 0x17D0FFC0.
  uint32_t esp = nested ? processor.reg(UC_X86_REG_ESP) : kOutermostStackPointer;
  if (nested) {
    profile.interruptCall();
  }
  uint32_t outerEsp = esp;
  // Objects of the bench that the module cannot reach travel on its stack.
  struct Copy {
    uint32_t guest;
    void* host;
    uint32_t size;
    bool writeBack;
  };
  std::vector<Copy> copies;
  std::vector<uint32_t> stackWords(count + 1);
  // The lowest word is the return address, so the callee finds its first argument at ESP + 4.
  stackWords[0] = kReturnTrap;
  for (size_t i = 0; i < count; i++) {
    uint32_t value = words[i].value;
    if (!words[i].pointer || value == 0 || guest_->memory.sharedWithModule(value)) {
      // a value, or memory the module reaches itself
    } else if (words[i].objectSize != 0 && !guest_->traps.isInterface(value)) {
      // Rounds down to keep the stack on 4 bytes: from 0x17D0FFC0, a 10-byte object goes to
      // 0x17D0FFB4. The copies lie above the argument words, clear of what the callee pushes.
      esp = (esp - words[i].objectSize) & ~3u;
      void* host = reinterpret_cast<void*>(static_cast<uintptr_t>(value));
      processor.write(esp, host, words[i].objectSize);
      copies.push_back({esp, host, words[i].objectSize, words[i].objectWritable});
      value = esp;
    } else {
      value = guest_->traps.visibleInterface(value);
    }
    stackWords[i + 1] = value;
  }
  // Two arguments make three words, 12 bytes with the return address.
  esp -= static_cast<uint32_t>(stackWords.size() * 4);
  processor.write(esp, stackWords.data(), stackWords.size() * 4);

  // Saved before ESP and EIP are set for this call, so that they still hold the outer call's
  // values.
  GuestProcessor::SavedRegisters outer = nested ? processor.saveRegisters() : nullptr;
  profile.callStarts(address, esp);
  processor.setReg(UC_X86_REG_ESP, esp);
  processor.setReg(UC_X86_REG_EIP, address);
  uc_err stop = processor.run(address, kReturnTrap);
  processor.checkStop(stop, kReturnTrap, esp);
  profile.callReturned();
  // Read before the outer registers are restored, which would overwrite the result.
  uint64_t result = processor.edxEax();
  for (const Copy& copy : copies) {
    // Objects not marked writable are left as they were on the host, whatever the module did to
    // its copy.
    if (copy.writeBack) {
      uc_mem_read(processor.unicorn(), copy.guest, copy.host, copy.size);
    }
  }
  if (nested) {
    processor.restoreRegisters(outer);
    // Takes the stack pointer from before the copies and arguments were laid down, as esp has
    // moved since.
    profile.resumeCall(outerEsp);
  }
  // Comes last, so that an exception leaves with the outer call's registers and profile already
  // back in place.
  processor.throwPending();
  return result;
}

GuestDebug& EmulatedModule::debug() { return guest_->debug; }
GuestProcessor& EmulatedModule::processor() { return guest_->processor; }
const LoadedImage& EmulatedModule::loaded() const { return guest_->loaded; }
bool EmulatedModule::guestRunning() const { return guest_->profile.callUnderWay(); }

const std::map<std::string, uint32_t>& EmulatedModule::stackDepths() const { return guest_->profile.stackDepths(); }
const SymbolTable& EmulatedModule::symbols() const { return guest_->symbols; }
void EmulatedModule::countInstructions() { guest_->profile.countInstructions(); }
std::map<std::string, uint64_t> EmulatedModule::instructionsByFunction() const {
  return guest_->profile.instructionsByFunction();
}
std::map<uint32_t, uint64_t> EmulatedModule::instructionsByFunctionAddress() const {
  return guest_->profile.instructionsByFunctionAddress();
}
std::vector<std::pair<uint32_t, uint32_t>> EmulatedModule::executedRanges() const {
  return guest_->profile.executedRanges();
}

void EmulatedModule::followCalls() { guest_->profile.followCalls(); }
std::vector<StackCost> EmulatedModule::callStacks() const {
  return guest_->profile.callStacks([this](uint32_t function) { return frameName(function); });
}
std::vector<GuestCall> EmulatedModule::guestCalls() const {
  return guest_->profile.guestCalls([this](uint32_t function) { return frameName(function); });
}

std::vector<ActiveCall> EmulatedModule::callsUnderWay() const { return guest_->profile.callsUnderWay(); }

std::string EmulatedModule::frameName(uint32_t function) const {
  // Traps lie outside the image, so its symbols cannot name them.
  if (isTrap(function)) {
    return guest_->traps.frameName(function);
  }
  const Symbol* symbol = guest_->symbols.containing(function);
  // Only an exact start gets the bare name; an address further into a symbol falls through to
  // describe, and to eight hex digits if that has nothing.
  if (symbol != nullptr && symbol->address == function) {
    return symbol->name;
  }
  return guest_->symbols.describe(function).value_or(hex(function, 8));
}

}  // namespace sim
