// The hardware-access primitives of the module, acting on the current machine. Each
// spends its virtual time, performs the access and records it in the trace.

#include "hw/Primitives.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "context/Context.h"

using sim::Context;
using sim::Space;

namespace {

// Looked up at each use and not kept, so a primitive acts on the context that is current when it
// is called.
Context& context() { return Context::current(); }

// The entry is stamped with the clock as it stands now, so a primitive that costs time has to
// spend it before recording. A width of 0 is left for entries that have no access size.
void recordCpu(Space space, bool write, uint32_t address, uint64_t value, const char* name, uint8_t width = 0) {
  Context& m = context();
  m.trace().record({m.clock().now(), space, write, width, address, value, name, sim::kNoPciAddress, 0, {}});
}

// The architectural names of the control registers and of the MSRs the trace names: the
// MTRRs and the cache-as-RAM control. Any other MSR the processor has stays unnamed.
const char* controlRegisterName(uint32_t number) { return number == 0 ? "CR0" : number == 3 ? "CR3" : "CR4"; }

// Returns nullptr for an MSR without a name here. The names it returns live as long as the
// process: they are literals or strings of a static vector that is never changed after it is
// built.
const char* msrName(uint32_t index) {
  // The variable-range pairs, from 0x200 up to the fixed ranges at 0x250: the most a
  // board's processor can have.
  constexpr uint32_t kVariableFirst = 0x200, kVariableEnd = 0x250;
  static const std::vector<std::string> variable = [] {
    std::vector<std::string> names;
    for (uint32_t index = kVariableFirst; index < kVariableEnd; index++) {
      // Even indexes are bases and odd ones masks, two to a pair: 0x203 is IA32_MTRR_PHYSMASK1, as
      // (0x203 - 0x200) / 2 = 1.
      names.push_back((index % 2 == 0 ? "IA32_MTRR_PHYSBASE" : "IA32_MTRR_PHYSMASK") +
                      std::to_string((index - kVariableFirst) / 2));
    }
    return names;
  }();
  if (index >= kVariableFirst && index < kVariableEnd) {
    return variable[index - kVariableFirst].c_str();
  }
  for (const sim::FixedRangeMtrr& fixed : sim::kFixedRangeMtrrs) {
    if (fixed.msr == index) {
      return fixed.name;
    }
  }
  switch (index) {
    case 0xFE: return "IA32_MTRRCAP";
    case 0x2E0: return "CACHE_AS_RAM_CONTROL";
    case 0x2FF: return "IA32_MTRR_DEF_TYPE";
  }
  return nullptr;
}

// A reference into the live processor state, so that reading and writing share one selection. Any
// number other than 0 and 3 selects CR4, as in controlRegisterName; the callers below pass only 0,
// 3 and 4.
uint32_t& controlRegister(uint32_t number) {
  sim::CpuState& cpu = context().cpu();
  return number == 0 ? cpu.cr0 : number == 3 ? cpu.cr3 : cpu.cr4;
}

uint32_t readControlRegister(uint32_t number) {
  context().spend(sim::cost::kControlRegister);
  uint32_t value = controlRegister(number);
  recordCpu(Space::ControlRegister, false, number, value, controlRegisterName(number), 4);
  return value;
}

// Stores the value as given, with no check of its bits, and returns that same value.
uint32_t writeControlRegister(uint32_t number, uint32_t value) {
  context().spend(sim::cost::kControlRegister);
  controlRegister(number) = value;
  recordCpu(Space::ControlRegister, true, number, value, controlRegisterName(number), 4);
  return value;
}

// Uses find and not operator[], which would create a missing MSR with value zero. An absent index
// ends in BenchError for reads and writes alike, before either records an entry, though its time
// is already spent.
uint64_t& msr(uint32_t index) {
  auto& msrs = context().cpu().msrs;
  auto at = msrs.find(index);
  if (at == msrs.end()) {
    char text[80];
    std::snprintf(text, sizeof text, "MSR 0x%" PRIx32 " does not exist on this processor (#GP)", index);
    throw sim::BenchError(text);
  }
  return at->second;
}

// The time-stamp counter is computed from the virtual clock, so it advances only when time is
// spent.
uint64_t tscNow(Context& m) { return m.cpu().tsc.at(m.clock().now()); }

// Accounts for an instruction that has no address or width to show; its effect on the processor
// state is left to the caller. The value is what the trace displays, such as the flags or a
// table's base.
void instruction(const char* name, uint64_t costNs = sim::cost::kOtherInstruction, uint64_t value = 0) {
  context().spend(costNs);
  recordCpu(Space::Instruction, false, 0, value, name);
}

}  // namespace

// The last argument is the access width in bytes. The context carries out the access, and the
// casts narrow its result to that width.
uint8_t MmioRead8(uint32_t Address) { return static_cast<uint8_t>(context().mmioRead(Address, 1)); }
uint16_t MmioRead16(uint32_t Address) { return static_cast<uint16_t>(context().mmioRead(Address, 2)); }
uint32_t MmioRead32(uint32_t Address) { return context().mmioRead(Address, 4); }
// The comma expression returns the value the caller passed, not a read back of the register, which
// may hold something else after the write.
uint8_t MmioWrite8(uint32_t Address, uint8_t Value) { return context().mmioWrite(Address, 1, Value), Value; }
uint16_t MmioWrite16(uint32_t Address, uint16_t Value) { return context().mmioWrite(Address, 2, Value), Value; }
uint32_t MmioWrite32(uint32_t Address, uint32_t Value) { return context().mmioWrite(Address, 4, Value), Value; }

// Port accesses follow the same pattern as the MMIO ones, with a 16-bit port number for the
// address.
uint8_t IoRead8(uint16_t Port) { return static_cast<uint8_t>(context().ioRead(Port, 1)); }
uint16_t IoRead16(uint16_t Port) { return static_cast<uint16_t>(context().ioRead(Port, 2)); }
uint32_t IoRead32(uint16_t Port) { return context().ioRead(Port, 4); }
uint8_t IoWrite8(uint16_t Port, uint8_t Value) { return context().ioWrite(Port, 1, Value), Value; }
uint16_t IoWrite16(uint16_t Port, uint16_t Value) { return context().ioWrite(Port, 2, Value), Value; }
uint32_t IoWrite32(uint16_t Port, uint32_t Value) { return context().ioWrite(Port, 4, Value), Value; }

uint32_t ReadCr0() { return readControlRegister(0); }
uint32_t WriteCr0(uint32_t Value) { return writeControlRegister(0, Value); }
uint32_t ReadCr3() { return readControlRegister(3); }
uint32_t WriteCr3(uint32_t Value) { return writeControlRegister(3, Value); }
uint32_t ReadCr4() { return readControlRegister(4); }
uint32_t WriteCr4(uint32_t Value) { return writeControlRegister(4, Value); }

uint64_t ReadMsr(uint32_t Index) {
  context().spend(sim::cost::kMsr);
  uint64_t value = msr(Index);
  recordCpu(Space::Msr, false, Index, value, msrName(Index), 8);
  return value;
}

uint64_t WriteMsr(uint32_t Index, uint64_t Value) {
  context().spend(sim::cost::kMsr);
  // msr throws for an index the processor lacks, so a write cannot add a register.
  msr(Index) = Value;
  recordCpu(Space::Msr, true, Index, Value, msrName(Index), 8);
  return Value;
}

void Cpuid(uint32_t Leaf, CPUID_REGISTERS* Registers) {
  context().spend(sim::cost::kCpuid);
  const auto& leaves = context().cpu().cpuid;
  auto at = leaves.find(Leaf);
  // A leaf the board does not list reads as zero in all four registers and is no error, unlike a
  // missing MSR. The trace entry keeps EAX only.
  sim::CpuidLeaf leaf = at != leaves.end() ? at->second : sim::CpuidLeaf{};
  *Registers = {leaf.eax, leaf.ebx, leaf.ecx, leaf.edx};
  recordCpu(Space::Cpuid, false, Leaf, leaf.eax, nullptr);
}

// RDTSC and PAUSE of one busy wait fold into one trace entry, which ends on the last
// TSC read.
uint64_t ReadTsc() {
  Context& m = context();
  // The cost comes first, so the value returned already includes the time of this read and a loop
  // waiting on the counter makes progress.
  m.spend(sim::cost::kTsc);
  uint64_t tsc = tscNow(m);
  sim::Trace& trace = m.trace();
  if (trace.spinning()) {
    trace.continueSpin(m.clock().now(), tsc);
  } else {
    trace.startSpin(m.clock().now(), tsc, m.cpu().tsc.hz());
  }
  return tsc;
}

void CpuPause() {
  Context& m = context();
  m.spend(sim::cost::kPause);
  sim::Trace& trace = m.trace();
  if (trace.spinning()) {
    // Without arguments, since a pause reads no TSC: the entry's end stays at the last ReadTsc.
    trace.continueSpin();
  } else {
    // A wait may begin with a pause; the entry then starts from the TSC of this moment.
    trace.startSpin(m.clock().now(), tscNow(m), m.cpu().tsc.hz());
  }
}

// Ends the boot with the outcome Halt instead of looping on the host.
void CpuHaltPause() { context().stop(sim::Outcome::Halt, "the module parked the processor"); }

uint32_t ReadEflags() {
  uint32_t eflags = context().cpu().eflags;
  instruction("PUSHF", sim::cost::kOtherInstruction, eflags);
  return eflags;
}

void DisableInterrupts() {
  // Bit 9 of EFLAGS is the interrupt flag, IF; the other flags stay as they are.
  context().cpu().eflags &= ~0x200u;
  instruction("CLI");
}

void EnableInterrupts() {
  context().cpu().eflags |= 0x200u;
  instruction("STI");
}

void WriteBackInvalidateCaches() {
  // The flush is counted and its time spent, but no memory content changes here. INVD has its own
  // counter, so the two can be told apart afterwards.
  context().cpu().writeBackInvalidates++;
  instruction("WBINVD", sim::cost::kCacheFlush);
}

void InvalidateCaches() {
  context().cpu().invalidates++;
  instruction("INVD", sim::cost::kCacheFlush);
}

void ReadIdtr(IA32_DESCRIPTOR* Descriptor) {
  *Descriptor = context().cpu().idtr;
  // The trace entry shows the table's base but not its limit.
  instruction("SIDT", sim::cost::kOtherInstruction, Descriptor->Base);
}

void ReadGdtr(IA32_DESCRIPTOR* Descriptor) {
  *Descriptor = context().cpu().gdtr;
  instruction("SGDT", sim::cost::kOtherInstruction, Descriptor->Base);
}

void WriteGdtr(const IA32_DESCRIPTOR* Descriptor) {
  sim::CpuState& cpu = context().cpu();
  // Copies the base and limit only; the descriptors in the table are not read here. The counter
  // also rises when the same GDT is loaded again.
  cpu.gdtr = *Descriptor;
  cpu.gdtLoads++;
  instruction("LGDT", sim::cost::kOtherInstruction, Descriptor->Base);
}

void* PhysicalAddressToPointer(uint32_t Address) {
  Context& m = context();
  void* pointer = m.memory().translate(Address);
  // Recorded before the check, so that a failed request also leaves its entry in the trace. Only
  // the request for the pointer is seen here, not the reads and writes made through it, and it
  // costs no virtual time.
  recordCpu(Space::Memory, false, Address, 0, pointer != nullptr ? "pointer" : "(no memory)");
  if (pointer == nullptr) {
    char text[80];
    std::snprintf(text, sizeof text, "the module reached for memory at 0x%08" PRIx32 ", where there is none", Address);
    throw sim::BenchError(text);
  }
  // Never null: an address without memory has already ended in BenchError.
  return pointer;
}
