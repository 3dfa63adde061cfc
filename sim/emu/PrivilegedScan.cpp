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

// Room for a start at each byte of every range.
InstructionStarts startsOver(std::span<const CodeBytes> code) {
  if (code.empty()) {
    return {};
  }
  uint32_t begin = UINT32_MAX, end = 0;
  for (const CodeBytes& range : code) {
    begin = std::min(begin, range.address);
    end = std::max(end, range.address + static_cast<uint32_t>(range.bytes.size()));
  }
  return {begin, end};
}

// One pass over the code: each instruction decoded with its operands, and kept with
// what performing it needs when it is privileged or a register primitive's access.
class Scan {
 public:
  Scan(const SymbolTable& symbols, uint32_t haltPause) : symbols_(symbols), haltPause_(haltPause) {}

  CodeScan run(std::span<const CodeBytes> code) {
    std::unique_ptr<cs_insn, void (*)(cs_insn*)> insn(cs_malloc(disassembler_.handle()),
                                                      [](cs_insn* one) { cs_free(one, 1); });
    CodeScan scan{{}, startsOver(code)};
    for (const CodeBytes& range : code) {
      const uint8_t* bytes = range.bytes.data();
      size_t size = range.bytes.size();
      uint64_t address = range.address;
      while (size > 0) {
        auto start = static_cast<uint32_t>(address);
        if (!cs_disasm_iter(disassembler_.handle(), &bytes, &size, &address, insn.get())) {
          bytes++, size--, address++;  // not an instruction: padding between functions
          continue;
        }
        scan.starts.add(start);
        classify(*insn);
      }
    }
    scan.privileged = std::move(found_);
    return scan;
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
          refuseSystemRegisterLoad(insn, p);
          return;
        }
        auto isCr = [](x86_reg r) { return r >= X86_REG_CR0 && r <= X86_REG_CR15; };
        auto to = static_cast<x86_reg>(x86.operands[0].reg);
        auto from = static_cast<x86_reg>(x86.operands[1].reg);
        if (!isCr(to) && !isCr(from)) {
          refuseSystemRegisterLoad(insn, p);
          return;
        }
        p.operation = isCr(to) ? Operation::WriteCr : Operation::ReadCr;
        p.controlRegister = static_cast<uint32_t>((isCr(to) ? to : from) - X86_REG_CR0);
        p.generalRegister = unicornRegister(isCr(to) ? from : to);
        if (p.controlRegister != 0 && p.controlRegister != 3 && p.controlRegister != 4) {
          refuse(insn, p);  // a control register the bench does not model
        }
        break;
      }
      case X86_INS_POP: refuseSystemRegisterLoad(insn, p); return;
      case X86_INS_INT3: return;  // padding between functions; executed, it is a #BP fault
      default:
        if (isRefused(insn)) {
          refuse(insn, p);
          break;
        }
        return;
    }
    found_[address] = p;
  }

  // What the bench does not perform and the processor may not perform in its place: it
  // would act on the emulated processor's own state (its descriptor tables, segments,
  // debug registers, interrupt delivery), not on the machine's.
  bool isRefused(const cs_insn& insn) const {
    constexpr unsigned kRefused[] = {
        X86_INS_HLT,    X86_INS_POPF,   X86_INS_POPFD, X86_INS_SYSENTER, X86_INS_SYSEXIT, X86_INS_SYSCALL,
        X86_INS_SYSRET, X86_INS_INT,    X86_INS_INTO,  X86_INS_INT1,     X86_INS_SMSW,    X86_INS_STR,
        X86_INS_SLDT,   X86_INS_LAR,    X86_INS_LSL,   X86_INS_VERR,     X86_INS_VERW,    X86_INS_RDPMC,
        X86_INS_RDTSCP, X86_INS_INSB,   X86_INS_INSW,  X86_INS_INSD,     X86_INS_OUTSB,   X86_INS_OUTSW,
        X86_INS_OUTSD,  X86_INS_LDS,    X86_INS_LES,   X86_INS_LSS,      X86_INS_LFS,     X86_INS_LGS,
        X86_INS_LJMP,   X86_INS_LCALL,  X86_INS_RETF,  X86_INS_MONITOR,  X86_INS_MWAIT,   X86_INS_RSM,
        X86_INS_XSETBV, X86_INS_XGETBV,
    };
    csh handle = disassembler_.handle();
    return std::find(std::begin(kRefused), std::end(kRefused), insn.id) != std::end(kRefused) ||
           cs_insn_group(handle, &insn, CS_GRP_PRIVILEGE) || cs_insn_group(handle, &insn, CS_GRP_IRET) ||
           cs_insn_group(handle, &insn, X86_GRP_VM);
  }

  // A MOV or POP whose destination is a segment register, or a MOV of a debug register.
  void refuseSystemRegisterLoad(const cs_insn& insn, PrivilegedInstruction& p) {
    const cs_x86& x86 = insn.detail->x86;
    auto isSegment = [](x86_reg r) {
      return r == X86_REG_CS || r == X86_REG_DS || r == X86_REG_ES || r == X86_REG_FS || r == X86_REG_GS ||
             r == X86_REG_SS;
    };
    auto isDebug = [](x86_reg r) { return r >= X86_REG_DR0 && r <= X86_REG_DR15; };
    bool refused = false;
    for (uint8_t i = 0; i < x86.op_count; i++) {
      if (x86.operands[i].type == X86_OP_REG) {
        auto reg = static_cast<x86_reg>(x86.operands[i].reg);
        refused = refused || isDebug(reg) || (i == 0 && isSegment(reg));
      }
    }
    if (refused) {
      refuse(insn, p);
      found_[static_cast<uint32_t>(insn.address)] = p;
    }
  }

  static void refuse(const cs_insn& insn, PrivilegedInstruction& p) {
    uint8_t length = p.length;
    p = PrivilegedInstruction{};
    p.operation = Operation::Refused;
    p.length = length;
    p.refused = std::string(insn.mnemonic) + (insn.op_str[0] != 0 ? " " : "") + insn.op_str;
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

CodeScan scanCode(std::span<const CodeBytes> code, const SymbolTable& symbols) {
  auto haltPause = symbols.address("CpuHaltPause");
  auto pause = symbols.address("CpuPause");
  if (!haltPause || !pause || *haltPause == *pause) {
    throw ImageError("the link map must name CpuPause and CpuHaltPause at two addresses");
  }
  return Scan(symbols, *haltPause).run(code);
}

}  // namespace sim
