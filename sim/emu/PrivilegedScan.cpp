#include "emu/PrivilegedScan.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Each instruction of the code in address order, decoded into `insn` and handed to
// `decoded`; bytes that decode as no instruction (padding between functions) are
// stepped over one at a time, each handed to `padding`.
template <typename Decoded, typename Padding>
void decodeEach(const Disassembler& disassembler, std::span<const CodeBytes> code, cs_insn* insn, Decoded decoded,
                Padding padding) {
  for (const CodeBytes& range : code) {
    const uint8_t* bytes = range.bytes.data();
    size_t size = range.bytes.size();
    uint64_t address = range.address;
    while (size > 0) {
      if (!cs_disasm_iter(disassembler.handle(), &bytes, &size, &address, insn)) {
        bytes++, size--, address++;
        padding();
        continue;
      }
      decoded(*insn);
    }
  }
}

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
    decodeEach(
        disassembler_, code, insn.get(),
        [&](const cs_insn& one) {
          scan.starts.add(static_cast<uint32_t>(one.address));
          classify(one);
        },
        [] {});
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

namespace {

// One decoded instruction, the operands the primitives' code is recognised by.
struct Decoded {
  unsigned id;
  uint32_t address;
  uint8_t size;
  cs_x86 x86;
};

bool isStackArgument(const cs_x86_op& op, int64_t offset) {
  return op.type == X86_OP_MEM && op.mem.base == X86_REG_ESP && op.mem.index == X86_REG_INVALID &&
         op.mem.disp == offset && op.mem.segment == X86_REG_INVALID;
}

bool isThroughRegister(const cs_x86_op& op, x86_reg reg) {
  return op.type == X86_OP_MEM && op.mem.base == reg && op.mem.index == X86_REG_INVALID && op.mem.disp == 0 &&
         op.mem.segment == X86_REG_INVALID;
}

bool isMove(const Decoded& insn) {
  return (insn.id == X86_INS_MOV || insn.id == X86_INS_MOVZX) && insn.x86.op_count == 2;
}

// A move of a stack argument into a register: `mov reg, [esp+offset]`.
std::optional<x86_reg> loadsArgument(const Decoded& insn, int64_t offset) {
  if (!isMove(insn) || insn.x86.operands[0].type != X86_OP_REG || !isStackArgument(insn.x86.operands[1], offset)) {
    return std::nullopt;
  }
  return static_cast<x86_reg>(insn.x86.operands[0].reg);
}

// The move of the first argument, a pointer, whole into a register: `mov reg, [esp+4]`.
std::optional<x86_reg> loadsPointer(const Decoded& insn) {
  std::optional<x86_reg> reg = loadsArgument(insn, 4);
  return reg && insn.id == X86_INS_MOV && insn.x86.operands[1].size == 4 ? reg : std::nullopt;
}

// The register's 32-bit whole, for the accumulator and the registers a primitive's
// pointer travels in.
x86_reg wholeOf(x86_reg reg) {
  switch (reg) {
    case X86_REG_AL:
    case X86_REG_AX: return X86_REG_EAX;
    case X86_REG_CL:
    case X86_REG_CX: return X86_REG_ECX;
    case X86_REG_DL:
    case X86_REG_DX: return X86_REG_EDX;
    default: return reg;
  }
}

// The primitive whose whole code the instructions up to the first RET are, or none:
//   CpuPause, CpuHaltPause    pause; ret
//   PhysicalAddressToPointer  mov eax, [esp+4]; ret
//   MmioReadN                 mov r, [esp+4]; mov|movzx eax-part, [r]; ret
//   MmioWriteN                the value (eax) and the address (r) from the stack, in
//                             either order; mov [r], value-part; ret
// The width N is that of the one access through the pointer.
std::optional<std::string> primitiveShape(const std::vector<Decoded>& code) {
  auto returnsAfter = [&](size_t count) { return code.size() == count + 1 && code[count].id == X86_INS_RET; };
  if (returnsAfter(1) && code[0].id == X86_INS_PAUSE) {
    return "pause";
  }
  if (returnsAfter(1) && loadsPointer(code[0]) == X86_REG_EAX) {
    return "PhysicalAddressToPointer";
  }
  auto width = [](const cs_x86_op& op) { return std::to_string(op.size * 8); };
  if (returnsAfter(2) && isMove(code[1])) {
    std::optional<x86_reg> pointer = loadsPointer(code[0]);
    const cs_x86_op& to = code[1].x86.operands[0];
    const cs_x86_op& from = code[1].x86.operands[1];
    if (pointer && to.type == X86_OP_REG && wholeOf(static_cast<x86_reg>(to.reg)) == X86_REG_EAX &&
        isThroughRegister(from, *pointer)) {
      return "MmioRead" + width(from);
    }
  }
  if (returnsAfter(3) && code[2].id == X86_INS_MOV && code[2].x86.op_count == 2) {
    for (size_t first : {0, 1}) {
      std::optional<x86_reg> value = loadsArgument(code[first], 8);
      std::optional<x86_reg> pointer = loadsPointer(code[1 - first]);
      const cs_x86_op& to = code[2].x86.operands[0];
      const cs_x86_op& from = code[2].x86.operands[1];
      if (value && pointer && wholeOf(*value) == X86_REG_EAX && *pointer != X86_REG_EAX &&
          isThroughRegister(to, *pointer) && from.type == X86_OP_REG &&
          wholeOf(static_cast<x86_reg>(from.reg)) == X86_REG_EAX) {
        return "MmioWrite" + width(to);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

SymbolTable primitivesByCode(std::span<const CodeBytes> code) {
  constexpr size_t kLongestPrimitive = 4;  // instructions, the RET included
  Disassembler disassembler(Disassembler::Details::On);
  auto decode = [&](const uint8_t*& bytes, size_t& size, uint64_t& address, cs_insn* insn) {
    if (!cs_disasm_iter(disassembler.handle(), &bytes, &size, &address, insn)) {
      return std::optional<Decoded>();
    }
    return std::optional<Decoded>(
        Decoded{insn->id, static_cast<uint32_t>(insn->address), static_cast<uint8_t>(insn->size), insn->detail->x86});
  };
  std::unique_ptr<cs_insn, void (*)(cs_insn*)> insn(cs_malloc(disassembler.handle()),
                                                    [](cs_insn* one) { cs_free(one, 1); });
  // The direct calls of each target, each whether it is a loop without exit: the next
  // instruction jumps back to the call.
  struct Call {
    bool endless;
  };
  std::map<uint32_t, std::vector<Call>> callsTo;
  auto directTarget = [](const Decoded& d) {
    return d.x86.op_count == 1 && d.x86.operands[0].type == X86_OP_IMM
               ? std::optional<uint32_t>(static_cast<uint32_t>(d.x86.operands[0].imm))
               : std::nullopt;
  };
  // The direct call the last instruction was, if it was one.
  struct CallSite {
    uint32_t address;
    uint32_t target;
  };
  std::optional<CallSite> lastCall;
  decodeEach(
      disassembler, code, insn.get(),
      [&](const cs_insn& one) {
        Decoded at{one.id, static_cast<uint32_t>(one.address), static_cast<uint8_t>(one.size), one.detail->x86};
        std::optional<uint32_t> target = directTarget(at);
        if (lastCall && at.id == X86_INS_JMP && target == lastCall->address) {
          callsTo[lastCall->target].back().endless = true;
        }
        lastCall.reset();
        if (at.id == X86_INS_CALL && target) {
          callsTo[*target].push_back({false});
          lastCall = CallSite{at.address, *target};
        }
      },
      [&] { lastCall.reset(); });

  std::map<std::string, std::vector<Symbol>> found;
  for (const auto& [target, calls] : callsTo) {
    for (const CodeBytes& range : code) {
      if (target < range.address || target - range.address >= range.bytes.size()) {
        continue;
      }
      const uint8_t* bytes = range.bytes.data() + (target - range.address);
      size_t size = range.bytes.size() - (target - range.address);
      uint64_t address = target;
      std::vector<Decoded> body;
      while (body.size() < kLongestPrimitive && (body.empty() || body.back().id != X86_INS_RET)) {
        std::optional<Decoded> next = decode(bytes, size, address, insn.get());
        if (!next) {
          break;
        }
        body.push_back(*next);
      }
      std::optional<std::string> shape = primitiveShape(body);
      if (!shape) {
        continue;
      }
      if (*shape == "pause") {
        bool halts = std::all_of(calls.begin(), calls.end(), [](const Call& call) { return call.endless; });
        shape = halts ? "CpuHaltPause" : "CpuPause";
      }
      uint32_t length = static_cast<uint32_t>(address - target);
      found[*shape].push_back({target, length, *shape});
    }
  }

  auto twoAddresses = [](const std::vector<Symbol>& functions) {
    return hex(functions[0].address, 8) + " and " + hex(functions[1].address, 8);
  };
  std::vector<Symbol> primitives;
  for (auto& [name, functions] : found) {
    if (functions.size() > 1 && name != "CpuPause") {
      throw ImageError("without a link map the bench finds " + name +
                       " by its code, and two functions of the image (at " + twoAddresses(functions) +
                       ") have that code: it cannot tell which one the module's " + name + " is");
    }
    primitives.insert(primitives.end(), functions.begin(), functions.end());
  }
  if (found["CpuHaltPause"].size() != 1 || found["CpuPause"].empty()) {
    throw ImageError(
        "without a link map the bench finds CpuPause and CpuHaltPause by their code (PAUSE, RET; CpuHaltPause "
        "called only in a loop without exit), and the image has not one of each");
  }
  return SymbolTable(std::move(primitives));
}

}  // namespace sim
