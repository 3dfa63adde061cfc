#include "emu/PrivilegedScan.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "base/Outcome.h"
#include "base/Text.h"
#include "emu/Disassembler.h"
#include "emu/Symbols.h"
#include "image/ImageError.h"

namespace sim {

namespace {

using Operation = PrivilegedInstruction::Operation;

// The memory-mapped register primitives, whose one access to the register the bench
// performs.
constexpr const char* kRegisterPrimitives[] = {"MmioRead8",  "MmioRead16",  "MmioRead32",
                                               "MmioWrite8", "MmioWrite16", "MmioWrite32"};

// A general register as its 32-bit whole: AL, AX and EAX are all EAX.
int wholeRegister(x86_reg reg) {
  switch (reg) {
    case X86_REG_AL:
    case X86_REG_AX:
    case X86_REG_EAX: return UC_X86_REG_EAX;
    case X86_REG_BL:
    case X86_REG_BX:
    case X86_REG_EBX: return UC_X86_REG_EBX;
    case X86_REG_CL:
    case X86_REG_CX:
    case X86_REG_ECX: return UC_X86_REG_ECX;
    case X86_REG_DL:
    case X86_REG_DX:
    case X86_REG_EDX: return UC_X86_REG_EDX;
    case X86_REG_SI:
    case X86_REG_ESI: return UC_X86_REG_ESI;
    case X86_REG_DI:
    case X86_REG_EDI: return UC_X86_REG_EDI;
    default: return -1;
  }
}

int unicornRegister(x86_reg reg) {
  switch (reg) {
    case X86_REG_EAX: return UC_X86_REG_EAX;
    case X86_REG_EBX: return UC_X86_REG_EBX;
    case X86_REG_ECX: return UC_X86_REG_ECX;
    case X86_REG_EDX: return UC_X86_REG_EDX;
    case X86_REG_ESI: return UC_X86_REG_ESI;
    case X86_REG_EDI: return UC_X86_REG_EDI;
    case X86_REG_EBP: return UC_X86_REG_EBP;
    case X86_REG_ESP: return UC_X86_REG_ESP;
    case X86_REG_INVALID: return UC_X86_REG_INVALID;
    default: throw BenchError("the image addresses memory through a register the bench does not follow");
  }
}

MemoryOperand memoryOperandOf(const x86_op_mem& m) {
  return {unicornRegister(static_cast<x86_reg>(m.base)), unicornRegister(static_cast<x86_reg>(m.index)), m.scale,
          m.disp};
}

unsigned accumulatorWidth(x86_reg reg) { return reg == X86_REG_AL ? 1 : reg == X86_REG_AX ? 2 : 4; }

// One pass over the code: each instruction decoded with its operands, and kept with
// what performing it needs when it is privileged or a register primitive's access.
class Scan {
 public:
  Scan(const SymbolTable& symbols, uint32_t haltPause) : symbols_(symbols), haltPause_(haltPause) {}

  PrivilegedInstructions run(std::span<const CodeBytes> code) {
    std::unique_ptr<cs_insn, void (*)(cs_insn*)> insn(cs_malloc(disassembler_.handle()),
                                                      [](cs_insn* one) { cs_free(one, 1); });
    for (const CodeBytes& range : code) {
      const uint8_t* bytes = range.bytes.data();
      size_t size = range.bytes.size();
      uint64_t address = range.address;
      while (size > 0) {
        if (!cs_disasm_iter(disassembler_.handle(), &bytes, &size, &address, insn.get())) {
          bytes++, size--, address++;  // not an instruction: padding between functions
          continue;
        }
        classify(*insn);
      }
    }
    return std::move(found_);
  }

 private:
  void classify(const cs_insn& insn) {
    const cs_x86& x86 = insn.detail->x86;
    auto address = static_cast<uint32_t>(insn.address);
    PrivilegedInstruction p{};
    p.length = static_cast<uint8_t>(insn.size);
    auto memoryOperand = [&] {
      for (uint8_t i = 0; i < x86.op_count; i++) {
        if (x86.operands[i].type == X86_OP_MEM) {
          return memoryOperandOf(x86.operands[i].mem);
        }
      }
      throw BenchError("no memory operand in " + std::string(insn.mnemonic) + " at " + hex(address, 8));
    };
    const Symbol* function = symbols_.containing(address);
    if (function != nullptr && std::find(std::begin(kRegisterPrimitives), std::end(kRegisterPrimitives),
                                         function->name) != std::end(kRegisterPrimitives)) {
      classifyRegisterAccess(insn, p);
      return;
    }
    switch (insn.id) {
      case X86_INS_IN:
      case X86_INS_OUT: {
        bool in = insn.id == X86_INS_IN;
        const cs_x86_op& value = x86.operands[in ? 0 : 1];
        const cs_x86_op& port = x86.operands[in ? 1 : 0];
        p.operation = in ? Operation::In : Operation::Out;
        p.width = static_cast<uint8_t>(accumulatorWidth(value.reg));
        p.portInDx = port.type == X86_OP_REG;
        p.port = port.type == X86_OP_IMM ? static_cast<uint8_t>(port.imm) : 0;
        break;
      }
      case X86_INS_RDMSR: p.operation = Operation::Rdmsr; break;
      case X86_INS_WRMSR: p.operation = Operation::Wrmsr; break;
      case X86_INS_RDTSC: p.operation = Operation::Rdtsc; break;
      case X86_INS_CPUID: p.operation = Operation::Cpuid; break;
      case X86_INS_PAUSE:
        p.operation = Operation::Pause;
        p.haltPause = function != nullptr && function->address == haltPause_;
        break;
      case X86_INS_CLI: p.operation = Operation::Cli; break;
      case X86_INS_STI: p.operation = Operation::Sti; break;
      case X86_INS_PUSHFD: p.operation = Operation::Pushf; break;
      case X86_INS_WBINVD: p.operation = Operation::Wbinvd; break;
      case X86_INS_INVD: p.operation = Operation::Invd; break;
      case X86_INS_SIDT: p.operation = Operation::Sidt, p.memory = memoryOperand(); break;
      case X86_INS_SGDT: p.operation = Operation::Sgdt, p.memory = memoryOperand(); break;
      case X86_INS_LGDT: p.operation = Operation::Lgdt, p.memory = memoryOperand(); break;
      case X86_INS_MOV: {
        if (x86.op_count != 2 || x86.operands[0].type != X86_OP_REG || x86.operands[1].type != X86_OP_REG) {
          return;
        }
        auto isCr = [](x86_reg r) { return r >= X86_REG_CR0 && r <= X86_REG_CR15; };
        auto to = static_cast<x86_reg>(x86.operands[0].reg);
        auto from = static_cast<x86_reg>(x86.operands[1].reg);
        if (!isCr(to) && !isCr(from)) {
          return;
        }
        p.operation = isCr(to) ? Operation::WriteCr : Operation::ReadCr;
        p.controlRegister = static_cast<uint32_t>((isCr(to) ? to : from) - X86_REG_CR0);
        p.generalRegister = unicornRegister(isCr(to) ? from : to);
        if (p.controlRegister != 0 && p.controlRegister != 3 && p.controlRegister != 4) {
          throw BenchError("the image reaches CR" + std::to_string(p.controlRegister) + " at " + hex(address, 8) +
                           ", which the bench does not model");
        }
        break;
      }
      case X86_INS_INT3: return;  // padding between functions; executed, it faults
      default:
        if (cs_insn_group(disassembler_.handle(), &insn, CS_GRP_PRIVILEGE) || insn.id == X86_INS_POPFD ||
            insn.id == X86_INS_HLT || cs_insn_group(disassembler_.handle(), &insn, CS_GRP_IRET)) {
          throw BenchError("the image holds " + std::string(insn.mnemonic) + " " + insn.op_str + " at " +
                           hex(address, 8) + ", a privileged instruction the bench does not perform");
        }
        return;
    }
    found_[address] = p;
  }

  // The register access of a memory-mapped register primitive: a MOV or MOVZX with a
  // memory operand not on the stack. The primitive's other instructions run as they are.
  void classifyRegisterAccess(const cs_insn& insn, PrivilegedInstruction& p) {
    const cs_x86& x86 = insn.detail->x86;
    auto onStack = [](const cs_x86_op& op) { return op.mem.base == X86_REG_ESP || op.mem.base == X86_REG_EBP; };
    int memory = -1;
    for (uint8_t i = 0; i < x86.op_count; i++) {
      if (x86.operands[i].type == X86_OP_MEM && !onStack(x86.operands[i])) {
        memory = i;
      }
    }
    if (memory < 0) {
      return;
    }
    const cs_x86_op& other = x86.operands[memory == 0 ? 1 : 0];
    int whole = x86.op_count == 2 && other.type == X86_OP_REG ? wholeRegister(static_cast<x86_reg>(other.reg)) : -1;
    if ((insn.id != X86_INS_MOV && insn.id != X86_INS_MOVZX) || x86.op_count != 2 || whole < 0) {
      throw BenchError("the register primitive at " + hex(static_cast<uint32_t>(insn.address), 8) +
                       " accesses "
                       "its register with " +
                       insn.mnemonic + " " + insn.op_str + ", which the bench does not perform");
    }
    p.operation = memory == 0 ? Operation::RegisterWrite : Operation::RegisterRead;
    p.width = x86.operands[memory].size;
    p.memory = memoryOperandOf(x86.operands[memory].mem);
    p.generalRegister = whole;
    p.zeroExtend = insn.id == X86_INS_MOVZX || other.size == 4;
    found_[static_cast<uint32_t>(insn.address)] = p;
  }

  const SymbolTable& symbols_;
  uint32_t haltPause_;
  Disassembler disassembler_{Disassembler::Details::On};
  PrivilegedInstructions found_;
};

}  // namespace

PrivilegedInstructions findPrivilegedInstructions(std::span<const CodeBytes> code, const SymbolTable& symbols) {
  auto haltPause = symbols.address("CpuHaltPause");
  auto pause = symbols.address("CpuPause");
  if (!haltPause || !pause || *haltPause == *pause) {
    throw ImageError("the link map must name CpuPause and CpuHaltPause at two addresses");
  }
  return Scan(symbols, *haltPause).run(code);
}

}  // namespace sim
