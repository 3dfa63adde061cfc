// The scan that finds the image's privileged instructions, on hand-assembled IA-32 code:
// which instructions it takes (and with what operands), which it leaves to the emulated
// processor, and which it refuses, so that the processor never performs one itself.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/Outcome.h"
#include "emu/PrivilegedScan.h"
#include "emu/Symbols.h"
#include "image/ImageError.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::PrivilegedInstruction;
using Operation = PrivilegedInstruction::Operation;

// Where each case's code lies: in an ordinary function, in the pause primitives, or in
// a memory-mapped register primitive.
constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kCpuPause = 0x1100;
constexpr uint32_t kCpuHaltPause = 0x1110;
constexpr uint32_t kMmioRead8 = 0x1200;
constexpr uint32_t kMmioRead16 = 0x1220;
constexpr uint32_t kMmioRead32 = 0x1240;
constexpr uint32_t kMmioWrite8 = 0x1260;
constexpr uint32_t kMmioWrite32 = 0x1280;

sim::SymbolTable imageSymbols() {
  return sim::SymbolTable({{kCode, 0x100, "Code"},
                           {kCpuPause, 0x10, "CpuPause"},
                           {kCpuHaltPause, 0x10, "CpuHaltPause"},
                           {kMmioRead8, 0x20, "MmioRead8"},
                           {kMmioRead16, 0x20, "MmioRead16"},
                           {kMmioRead32, 0x20, "MmioRead32"},
                           {kMmioWrite8, 0x20, "MmioWrite8"},
                           {kMmioWrite32, 0x20, "MmioWrite32"}});
}

sim::PrivilegedInstructions scan(uint32_t address, const Bytes& code, const sim::SymbolTable& symbols) {
  const sim::CodeBytes ranges[] = {{address, code}};
  return sim::scanCode(ranges, symbols).privileged;
}

// Every field, so that a case compares the whole instruction and a failure shows it.
std::string fieldsOf(const PrivilegedInstruction& p) {
  return "operation " + std::to_string(static_cast<int>(p.operation)) + ", length " + std::to_string(p.length) +
         ", width " + std::to_string(p.width) + ", port " + (p.portInDx ? "DX" : std::to_string(p.port)) + ", CR" +
         std::to_string(p.controlRegister) + ", register " + std::to_string(p.generalRegister) + ", memory [" +
         std::to_string(p.memory.base) + " + " + std::to_string(p.memory.index) + " * " +
         std::to_string(p.memory.scale) + " + " + std::to_string(p.memory.displacement) + "]" +
         (p.haltPause ? ", halt pause" : "") + (p.zeroExtend ? ", zero-extends" : "");
}

PrivilegedInstruction expect(Operation operation, uint8_t length) {
  PrivilegedInstruction p{};
  p.operation = operation;
  p.length = length;
  return p;
}
PrivilegedInstruction port(Operation operation, uint8_t length, uint8_t width, std::optional<uint8_t> immediate) {
  PrivilegedInstruction p = expect(operation, length);
  p.width = width;
  p.portInDx = !immediate;
  p.port = immediate.value_or(0);
  return p;
}
PrivilegedInstruction controlRegister(Operation operation, uint32_t number, int general) {
  PrivilegedInstruction p = expect(operation, 3);
  p.controlRegister = number;
  p.generalRegister = general;
  return p;
}
PrivilegedInstruction descriptorTable(Operation operation, uint8_t length, sim::MemoryOperand memory) {
  PrivilegedInstruction p = expect(operation, length);
  p.memory = memory;
  return p;
}
PrivilegedInstruction registerAccess(Operation operation, uint8_t length, uint8_t width, int base, int general,
                                     bool zeroExtend) {
  PrivilegedInstruction p = expect(operation, length);
  p.width = width;
  p.memory.base = base;
  p.generalRegister = general;
  p.zeroExtend = zeroExtend;
  return p;
}

struct Taken {
  const char* instruction;
  uint32_t address;
  Bytes code;
  PrivilegedInstruction expected;
};

// Each privileged instruction the bench performs, with the operands that performing it
// reads: the accumulator's width and the port, the control register and the general
// register, the memory operand of the descriptor-table instructions and of the
// register primitives' access.
TEST(EmulatedPrivilegedScan, TakesEachPrivilegedInstructionWithItsOperands) {
  PrivilegedInstruction haltPause = expect(Operation::Pause, 2);
  haltPause.haltPause = true;
  const Taken cases[] = {
      {"in al, 0x70", kCode, {0xE4, 0x70}, port(Operation::In, 2, 1, 0x70)},
      {"in ax, dx", kCode, {0x66, 0xED}, port(Operation::In, 2, 2, std::nullopt)},
      {"in eax, dx", kCode, {0xED}, port(Operation::In, 1, 4, std::nullopt)},
      {"out 0x80, al", kCode, {0xE6, 0x80}, port(Operation::Out, 2, 1, 0x80)},
      {"out dx, ax", kCode, {0x66, 0xEF}, port(Operation::Out, 2, 2, std::nullopt)},
      {"rdmsr", kCode, {0x0F, 0x32}, expect(Operation::Rdmsr, 2)},
      {"wrmsr", kCode, {0x0F, 0x30}, expect(Operation::Wrmsr, 2)},
      {"rdtsc", kCode, {0x0F, 0x31}, expect(Operation::Rdtsc, 2)},
      {"cpuid", kCode, {0x0F, 0xA2}, expect(Operation::Cpuid, 2)},
      {"pause", kCode, {0xF3, 0x90}, expect(Operation::Pause, 2)},
      {"pause in CpuPause", kCpuPause, {0xF3, 0x90}, expect(Operation::Pause, 2)},
      {"pause in CpuHaltPause", kCpuHaltPause, {0xF3, 0x90}, haltPause},
      {"cli", kCode, {0xFA}, expect(Operation::Cli, 1)},
      {"sti", kCode, {0xFB}, expect(Operation::Sti, 1)},
      {"pushfd", kCode, {0x9C}, expect(Operation::Pushf, 1)},
      {"wbinvd", kCode, {0x0F, 0x09}, expect(Operation::Wbinvd, 2)},
      {"invd", kCode, {0x0F, 0x08}, expect(Operation::Invd, 2)},
      {"mov eax, cr0", kCode, {0x0F, 0x20, 0xC0}, controlRegister(Operation::ReadCr, 0, UC_X86_REG_EAX)},
      {"mov cr3, eax", kCode, {0x0F, 0x22, 0xD8}, controlRegister(Operation::WriteCr, 3, UC_X86_REG_EAX)},
      {"mov ecx, cr4", kCode, {0x0F, 0x20, 0xE1}, controlRegister(Operation::ReadCr, 4, UC_X86_REG_ECX)},
      {"sidt [eax]", kCode, {0x0F, 0x01, 0x08}, descriptorTable(Operation::Sidt, 3, {UC_X86_REG_EAX})},
      {"sgdt [eax]", kCode, {0x0F, 0x01, 0x00}, descriptorTable(Operation::Sgdt, 3, {UC_X86_REG_EAX})},
      {"lgdt [esp + 8]",
       kCode,
       {0x0F, 0x01, 0x54, 0x24, 0x08},
       descriptorTable(Operation::Lgdt, 5, {UC_X86_REG_ESP, UC_X86_REG_INVALID, 1, 8})},
      {"lgdt [ecx*4 + 0x1000]",
       kCode,
       {0x0F, 0x01, 0x14, 0x8D, 0x00, 0x10, 0x00, 0x00},
       descriptorTable(Operation::Lgdt, 8, {UC_X86_REG_INVALID, UC_X86_REG_ECX, 4, 0x1000})},
      // The register access replaces the whole register unless it is a 16- or 8-bit MOV.
      {"mov eax, [eax] in MmioRead32",
       kMmioRead32,
       {0x8B, 0x00},
       registerAccess(Operation::RegisterRead, 2, 4, UC_X86_REG_EAX, UC_X86_REG_EAX, true)},
      {"mov ax, [ecx] in MmioRead16",
       kMmioRead16,
       {0x66, 0x8B, 0x01},
       registerAccess(Operation::RegisterRead, 3, 2, UC_X86_REG_ECX, UC_X86_REG_EAX, false)},
      {"movzx eax, byte [edx] in MmioRead8",
       kMmioRead8,
       {0x0F, 0xB6, 0x02},
       registerAccess(Operation::RegisterRead, 3, 1, UC_X86_REG_EDX, UC_X86_REG_EAX, true)},
      {"mov [eax], cl in MmioWrite8",
       kMmioWrite8,
       {0x88, 0x08},
       registerAccess(Operation::RegisterWrite, 2, 1, UC_X86_REG_EAX, UC_X86_REG_ECX, false)},
      {"mov [ecx], edx in MmioWrite32",
       kMmioWrite32,
       {0x89, 0x11},
       registerAccess(Operation::RegisterWrite, 2, 4, UC_X86_REG_ECX, UC_X86_REG_EDX, true)},
  };
  for (const Taken& c : cases) {
    sim::PrivilegedInstructions found = scan(c.address, c.code, imageSymbols());
    ASSERT_EQ(found.size(), 1u) << c.instruction;
    ASSERT_EQ(found.begin()->first, c.address) << c.instruction;
    EXPECT_EQ(fieldsOf(found.begin()->second), fieldsOf(c.expected)) << c.instruction;
  }
}

struct Left {
  const char* instruction;
  uint32_t address;
  Bytes code;
};

// What the emulated processor runs as it is: ordinary instructions, a memory access
// outside the register primitives, the primitives' own reads of their arguments on the
// stack, and the INT3 padding between functions (executed, it faults).
TEST(EmulatedPrivilegedScan, LeavesOrdinaryInstructionsToTheProcessor) {
  const Left cases[] = {
      {"nop", kCode, {0x90}},
      {"mov ebx, eax", kCode, {0x89, 0xC3}},
      {"mov eax, [eax] outside a register primitive", kCode, {0x8B, 0x00}},
      {"mov eax, [esp + 4] in MmioRead32", kMmioRead32, {0x8B, 0x44, 0x24, 0x04}},
      {"mov eax, [ebp + 8] in MmioWrite32", kMmioWrite32, {0x8B, 0x45, 0x08}},
      {"ret in MmioRead32", kMmioRead32, {0xC3}},
      {"int3", kCode, {0xCC}},
  };
  for (const Left& c : cases) {
    EXPECT_TRUE(scan(c.address, c.code, imageSymbols()).empty()) << c.instruction;
  }
}

// Each instruction lies where the code's address says, after bytes that decode as no
// instruction (stepped over one at a time, starting none), in each range of code; each
// instruction decoded starts where it lies, and nowhere inside it.
TEST(EmulatedPrivilegedScan, FindsInstructionsAtTheirAddressesInEveryRange) {
  const Bytes first = {0x90, 0xE4, 0x70, 0x0F, 0x32};  // nop; in al, 0x70; rdmsr
  const Bytes second = {0xFE, 0xFA};                   // no instruction (FE /7); cli
  const sim::CodeBytes ranges[] = {{kCode, first}, {kCode + 0x80, second}};
  sim::CodeScan scan = sim::scanCode(ranges, imageSymbols());
  ASSERT_EQ(scan.privileged.size(), 3u);
  EXPECT_EQ(scan.privileged.at(kCode + 1).operation, Operation::In);
  EXPECT_EQ(scan.privileged.at(kCode + 3).operation, Operation::Rdmsr);
  EXPECT_EQ(scan.privileged.at(kCode + 0x81).operation, Operation::Cli);
  std::string starts;
  for (uint32_t address = kCode - 1; address < kCode + 0x83; address++) {
    if (scan.starts.startsAt(address)) {
      starts += std::to_string(address - kCode) + " ";
    }
  }
  EXPECT_EQ(starts, "0 1 3 129 ");
}

struct Refused {
  const char* instruction;
  Bytes code;
  const char* decoded;
};

// A privileged instruction the bench does not perform is kept, never left to the
// processor, and is a fault when it executes (the module may hold one it never runs):
// the halt, the flags and interrupt returns, the system calls, software interrupts,
// the other descriptor tables, a control or debug register the bench does not model,
// a segment register load or a far transfer (the emulated processor's own segments).
TEST(EmulatedPrivilegedScan, KeepsWhatTheBenchDoesNotPerformAsRefused) {
  const Refused cases[] = {
      {"hlt", {0xF4}, "hlt"},
      {"popfd", {0x9D}, "popfd"},
      {"iretd", {0xCF}, "iretd"},
      {"sysenter", {0x0F, 0x34}, "sysenter"},
      {"syscall", {0x0F, 0x05}, "syscall"},
      {"int 0x10", {0xCD, 0x10}, "int 0x10"},
      {"lidt [eax]", {0x0F, 0x01, 0x18}, "lidt [eax]"},
      {"mov eax, cr2", {0x0F, 0x20, 0xD0}, "mov eax, cr2"},
      {"mov dr7, eax", {0x0F, 0x23, 0xF8}, "mov dr7, eax"},
      {"mov ds, eax", {0x8E, 0xD8}, "mov ds, eax"},
      {"pop es", {0x07}, "pop es"},
      {"jmp far", {0xEA, 0x00, 0x10, 0x00, 0x00, 0x08, 0x00}, "ljmp 8:0x1000"},
      {"outsb", {0x6E}, "outsb dx, byte ptr [esi]"},
  };
  for (const Refused& c : cases) {
    sim::PrivilegedInstructions found = scan(kCode, c.code, imageSymbols());
    ASSERT_EQ(found.size(), 1u) << c.instruction;
    PrivilegedInstruction expected = expect(Operation::Refused, static_cast<uint8_t>(c.code.size()));
    expected.refused = c.decoded;
    EXPECT_EQ(fieldsOf(found.at(kCode)) + ", " + found.at(kCode).refused, fieldsOf(expected) + ", " + c.decoded)
        << c.instruction;
  }
}

struct Unreadable {
  const char* instruction;
  uint32_t address;
  Bytes code;
  const char* message;
};

// What the primitives' hook could not perform is refused before the module runs: a
// memory operand through a register the bench does not follow, a register access
// that is no plain move between the register and a general register.
TEST(EmulatedPrivilegedScan, RefusesWhatThePrimitivesCannotPerform) {
  const Unreadable cases[] = {
      {"sgdt [bx]", kCode, {0x67, 0x0F, 0x01, 0x07}, "through a register the bench does not follow"},
      {"add eax, [eax] in MmioRead32",
       kMmioRead32,
       {0x03, 0x00},
       "the register primitive at 0x00001240 accesses its register with add eax, dword ptr [eax]"},
      {"mov [eax], esp in MmioWrite32", kMmioWrite32, {0x89, 0x20}, "accesses its register with mov"},
  };
  for (const Unreadable& c : cases) {
    try {
      scan(c.address, c.code, imageSymbols());
      ADD_FAILURE() << c.instruction << " was not refused";
    } catch (const sim::BenchError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.instruction << ": " << error.what();
    }
  }
}

// The pause of CpuHaltPause is told from CpuPause's by the function it lies in: an
// image whose symbols do not name both, at two addresses, is refused.
TEST(EmulatedPrivilegedScan, NeedsCpuPauseAndCpuHaltPauseApart) {
  const std::vector<sim::Symbol> tables[] = {
      {{kCpuPause, 0x10, "CpuPause"}},
      {{kCpuHaltPause, 0x10, "CpuHaltPause"}},
      {{kCpuPause, 0x10, "CpuPause"}, {kCpuPause, 0x10, "CpuHaltPause"}},
  };
  for (const std::vector<sim::Symbol>& table : tables) {
    EXPECT_THROW(scan(kCode, {0x90}, sim::SymbolTable(table)), sim::ImageError) << table.size() << " symbols";
  }
}

}  // namespace
