#include "emu/EmulatedModule.h"

#include <capstone/capstone.h>
#include <openssl/sha.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <unordered_map>

#include "base/Text.h"
#include "context/Context.h"
#include "emu/ImageLoader.h"
#include "emu/Interfaces.h"
#include "hw/Primitives.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"
#include "pi/Ppis.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "trace/TracePrinting.h"

// The bench's own code: a word of another module's interface that lies here is a
// function the module may call, and gets a trap.
extern "C" char __executable_start[];
extern "C" char etext[];

namespace sim {

namespace {

using namespace emu_layout;

constexpr uint32_t kPageSize = 0x1000;
constexpr uint32_t kReturnTrap = kTrapBase;  // the first trap: back to the bench
constexpr uint8_t kHlt = 0xF4;
constexpr uint32_t kStackPaint = 0x5AA5C33C;
// Stack words above the first frame: a trap reads eight argument words whatever the
// callee's arity.
constexpr uint32_t kArgumentSlack = 64;
constexpr size_t kNativeArguments = 8;
constexpr size_t kFaultTraceLines = 12;

std::string hex32(uint32_t value) { return hex(value, 8); }

bool isHostCode(uint32_t word) {
  return word >= reinterpret_cast<uintptr_t>(__executable_start) && word < reinterpret_cast<uintptr_t>(etext);
}

// Every argument of a cdecl function is a stack word the caller removes: a native
// function called with eight words reads those it has and ignores the rest, and
// leaves its result in EAX (EDX:EAX when 64 bits wide).
using NativeFunction = uint64_t(EFIAPI*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                         uint32_t);

enum class Operation {
  In, Out, Rdmsr, Wrmsr, Rdtsc, Cpuid, Pause, Cli, Sti, Pushf, Wbinvd, Invd, ReadCr, WriteCr, Sidt, Sgdt, Lgdt,
  RegisterRead, RegisterWrite,  // the access of MmioRead8..32 and MmioWrite8..32
};

// The memory-mapped register primitives: their one access to the register goes to the
// machine's memory-mapped space whatever the address, as the host build's does (an
// address in the flash window included, where a plain pointer reads the flash).
constexpr const char* kRegisterPrimitives[] = {"MmioRead8", "MmioRead16", "MmioRead32",
                                               "MmioWrite8", "MmioWrite16", "MmioWrite32"};

// A general register as its 32-bit whole: AL, AX and EAX are all EAX.
int wholeRegister(x86_reg reg) {
  switch (reg) {
    case X86_REG_AL: case X86_REG_AX: case X86_REG_EAX: return UC_X86_REG_EAX;
    case X86_REG_BL: case X86_REG_BX: case X86_REG_EBX: return UC_X86_REG_EBX;
    case X86_REG_CL: case X86_REG_CX: case X86_REG_ECX: return UC_X86_REG_ECX;
    case X86_REG_DL: case X86_REG_DX: case X86_REG_EDX: return UC_X86_REG_EDX;
    case X86_REG_SI: case X86_REG_ESI: return UC_X86_REG_ESI;
    case X86_REG_DI: case X86_REG_EDI: return UC_X86_REG_EDI;
    default: return -1;
  }
}

struct MemoryOperand {
  int base = UC_X86_REG_INVALID;
  int index = UC_X86_REG_INVALID;
  int scale = 1;
  int64_t displacement = 0;
};

// A privileged instruction of the image and what performing it needs.
struct Privileged {
  Operation operation;
  uint8_t length;
  uint8_t width = 0;            // IN/OUT: bytes
  bool portInDx = false;        // IN/OUT: the port in DX, else `port`
  uint8_t port = 0;
  uint32_t controlRegister = 0;  // MOV CRn
  int generalRegister = UC_X86_REG_INVALID;  // MOV CRn: the other operand
  MemoryOperand memory;          // SIDT, SGDT, LGDT
  bool haltPause = false;        // the PAUSE of CpuHaltPause
  bool zeroExtend = false;       // a register read: the value replaces the whole register
};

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

unsigned accumulatorWidth(x86_reg reg) { return reg == X86_REG_AL ? 1 : reg == X86_REG_AX ? 2 : 4; }

}  // namespace

ModuleImage readModuleImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ImageError("cannot read the image " + path);
  }
  ModuleImage image{path, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, {}, {}};
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  image.mapPath = (dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path : path.substr(0, dot)) + ".map";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(image.bytes.data(), image.bytes.size(), digest);
  for (unsigned char byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    image.sha256 += pair;
  }
  return image;
}

struct EmulatedModule::Engine {
  Engine(Machine& machine, const ModuleImage& image)
      : machine_(machine),
        context_(machine.context()),
        sha256_(image.sha256),
        map_(readLinkMap(image.mapPath, kImageBase)) {
    if (current_ != nullptr) {
      throw BenchError("only one emulated module can run in a process at a time");
    }
    loaded_ = loadImage(machine.memory(), image.bytes, kImageBase);
    current_ = this;
    check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "open the emulated processor");
    mapMemory();
    findPrivilegedInstructions();
    hook(UC_HOOK_CODE, reinterpret_cast<void*>(onTrap), kTrapBase + 1, kTrapBase + kTrapSize - 1);
    hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(onInvalidMemory), 1, 0);
    hook(UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(onInvalidInstruction), 1, 0);
    hook(UC_HOOK_INTR, reinterpret_cast<void*>(onInterrupt), 1, 0);
    if (auto pointer = map_.symbols.address("PhysicalAddressToPointer")) {
      hook(UC_HOOK_CODE, reinterpret_cast<void*>(onPhysicalAddressToPointer), *pointer, *pointer);
    }
    trapServicesTable();
    translatePmicTables();
  }

  ~Engine() {
    if (uc_ != nullptr) {
      uc_close(uc_);
    }
    current_ = nullptr;
  }

  void check(uc_err error, const char* what) {
    if (error != UC_ERR_OK) {
      throw BenchError(std::string("the emulated processor cannot ") + what + ": " + uc_strerror(error));
    }
  }

  void hook(int type, void* callback, uint64_t begin, uint64_t end) {
    uc_hook handle;
    check(uc_hook_add(uc_, &handle, type, callback, this, begin, end), "install a hook");
  }

  // ---- Memory ----

  void mapMemory() {
    PhysicalMemory& memory = context_.memory();
    check(uc_mem_map_ptr(uc_, PhysicalMemory::kRamBase, PhysicalMemory::kRamSize, UC_PROT_ALL,
                         memory.translate(PhysicalMemory::kRamBase)),
          "map the RAM");
    for (const LoadedSection& section : loaded_.sections) {
      uint32_t perms = UC_PROT_READ | (section.writable ? UC_PROT_WRITE : 0) | (section.executable ? UC_PROT_EXEC : 0);
      check(uc_mem_protect(uc_, section.address, section.size, perms), "protect a section of the image");
    }
    check(uc_mem_protect(uc_, loaded_.base, kPageSize, UC_PROT_READ), "protect the image headers");
    // A stack that overflows its region meets a page nothing may touch.
    check(uc_mem_protect(uc_, kStackBase - kPageSize, kPageSize, UC_PROT_NONE), "guard the stack");
    check(uc_mem_map_ptr(uc_, PhysicalMemory::kFlashBase, PhysicalMemory::kFlashSize, UC_PROT_READ,
                         memory.translate(PhysicalMemory::kFlashBase)),
          "map the flash window");
    check(uc_mem_map(uc_, kShadowBase, kTrapBase - kShadowBase, UC_PROT_READ), "map the interface copies");
    check(uc_mem_map(uc_, kTrapBase, kTrapSize, UC_PROT_READ | UC_PROT_EXEC), "map the traps");
    std::vector<uint8_t> halts(kTrapSize, kHlt);
    check(uc_mem_write(uc_, kTrapBase, halts.data(), halts.size()), "fill the traps");
    traps_.push_back({0, 0, "return to the bench"});
    // Every other address is a register of the machine's memory-mapped space; the
    // first page stays unmapped, so that a null pointer faults.
    mapMmio(kPageSize, kShadowBase);
    mapMmio(PhysicalMemory::kRamBase + PhysicalMemory::kRamSize, PhysicalMemory::kFlashBase);
  }

  void mapMmio(uint32_t begin, uint32_t end) {
    check(uc_mmio_map(uc_, begin, end - begin, onMmioRead, reinterpret_cast<void*>(uintptr_t{begin}), onMmioWrite,
                      reinterpret_cast<void*>(uintptr_t{begin})),
          "map the memory-mapped registers");
  }

  static Engine& current() { return *current_; }

  static uint64_t onMmioRead(uc_engine*, uint64_t offset, unsigned size, void* base) {
    return current().guarded([&] {
      return current().context_.mmioRead(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base) + offset), size);
    });
  }

  static void onMmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* base) {
    current().guarded([&] {
      current().context_.mmioWrite(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base) + offset), size,
                                   static_cast<uint32_t>(value));
      return 0u;
    });
  }

  // A pointer of the bench that means the same to the module: into the RAM, which
  // both see at its own address. (A host address in the range of the flash window,
  // such as the bench's stack, means something else to the module.)
  bool sharedWithModule(uint32_t address) const { return address != 0 && context_.memory().isRam(address); }

  uint32_t reg(int id) {
    uint32_t value = 0;
    uc_reg_read(uc_, id, &value);
    return value;
  }
  void setReg(int id, uint32_t value) { uc_reg_write(uc_, id, &value); }
  uint32_t readWord(uint32_t address) {
    uint32_t value = 0;
    if (uc_mem_read(uc_, address, &value, 4) != UC_ERR_OK) {
      throw BenchError("the bench cannot read the guest word at " + hex32(address));
    }
    return value;
  }
  void writeGuest(uint32_t address, const void* bytes, size_t size) {
    if (uc_mem_write(uc_, address, bytes, size) != UC_ERR_OK) {
      throw BenchError("the bench cannot write the guest memory at " + hex32(address));
    }
  }

  // ---- Failures inside the emulation ----

  // Runs a part of the bench from inside the emulation. What it throws (the end of the
  // boot, a bench error) waits until the emulation has stopped, and is thrown then.
  template <typename Body>
  auto guarded(Body body) -> decltype(body()) {
    try {
      return body();
    } catch (...) {
      if (!pending_) {
        pending_ = std::current_exception();
      }
      uc_emu_stop(uc_);
      return {};
    }
  }

  std::string whereIs(uint32_t eip) {
    auto symbol = map_.symbols.describe(eip);
    return "EIP " + hex32(eip) + (symbol ? " in " + *symbol : std::string(", in no function of the image"));
  }

  // A fault of the module: where the guest was and the last accesses before it.
  void fault(const std::string& what) {
    if (pending_) {
      return;
    }
    std::string text = "bench-error: the module " + what + " (" + whereIs(reg(UC_X86_REG_EIP)) + ")";
    std::deque<TraceEntry> last;
    Trace::Reader reader(context_.trace().entries());
    while (const TraceEntry* entry = reader.next()) {
      last.push_back(*entry);
      if (last.size() > kFaultTraceLines) {
        last.pop_front();
      }
    }
    text += "; the last accesses:";
    for (const TraceEntry& entry : last) {
      text += "\n  " + formatEntry(entry);
    }
    pending_ = std::make_exception_ptr(BenchError(text));
  }

  static bool onInvalidMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void*) {
    Engine& engine = current();
    auto at = static_cast<uint32_t>(address);
    std::string where = hex32(at) + " (" + std::to_string(size) + " bytes)";
    switch (type) {
      case UC_MEM_WRITE_PROT:
        if (at >= PhysicalMemory::kFlashBase) {
          engine.fault("wrote to the flash window at " + where + ", which is read-only");
        } else if (at >= kStackBase - kPageSize && at < kStackBase) {
          engine.fault("overflowed its stack region of " + hex32(kStackSize) + " bytes at " + where);
        } else {
          engine.fault("wrote to a read-only section of the image at " + where);
        }
        break;
      case UC_MEM_FETCH_UNMAPPED:
      case UC_MEM_FETCH_PROT: engine.fault("jumped to " + hex32(at) + ", where there is no code of the image"); break;
      case UC_MEM_READ_UNMAPPED: engine.fault("read unmapped memory at " + where); break;
      case UC_MEM_WRITE_UNMAPPED: engine.fault("wrote unmapped memory at " + where); break;
      default: engine.fault("accessed memory it may not at " + where); break;
    }
    return false;
  }

  static bool onInvalidInstruction(uc_engine*, void*) {
    current().fault("executed an invalid instruction");
    return false;
  }

  static void onInterrupt(uc_engine* uc, uint32_t number, void*) {
    current().fault("raised processor exception or interrupt " + std::to_string(number));
    uc_emu_stop(uc);
  }

  // ---- Privileged instructions ----

  void findPrivilegedInstructions() {
    auto haltPause = map_.symbols.address("CpuHaltPause");
    auto pause = map_.symbols.address("CpuPause");
    if (!haltPause || !pause || *haltPause == *pause) {
      throw ImageError("the link map must name CpuPause and CpuHaltPause at two addresses");
    }
    csh disassembler;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &disassembler) != CS_ERR_OK) {
      throw BenchError("cannot open the disassembler");
    }
    cs_option(disassembler, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn* insn = cs_malloc(disassembler);
    try {
      for (const LoadedSection& section : loaded_.sections) {
        if (!section.executable) {
          continue;
        }
        auto* code = static_cast<const uint8_t*>(context_.memory().translate(section.address));
        size_t size = section.size;
        uint64_t address = section.address;
        while (size > 0) {
          if (!cs_disasm_iter(disassembler, &code, &size, &address, insn)) {
            code++, size--, address++;  // not an instruction: padding between functions
            continue;
          }
          classify(*insn, *haltPause);
        }
      }
    } catch (...) {
      cs_free(insn, 1);
      cs_close(&disassembler);
      throw;
    }
    cs_free(insn, 1);
    cs_close(&disassembler);
    for (const auto& [address, instruction] : privileged_) {
      hook(UC_HOOK_CODE, reinterpret_cast<void*>(onPrivileged), address, address);
    }
  }

  void classify(const cs_insn& insn, uint32_t haltPause) {
    const cs_x86& x86 = insn.detail->x86;
    auto address = static_cast<uint32_t>(insn.address);
    Privileged p{};
    p.length = static_cast<uint8_t>(insn.size);
    auto memoryOperand = [&] {
      for (uint8_t i = 0; i < x86.op_count; i++) {
        if (x86.operands[i].type == X86_OP_MEM) {
          const x86_op_mem& m = x86.operands[i].mem;
          return MemoryOperand{unicornRegister(static_cast<x86_reg>(m.base)),
                               unicornRegister(static_cast<x86_reg>(m.index)), m.scale, m.disp};
        }
      }
      throw BenchError("no memory operand in " + std::string(insn.mnemonic) + " at " + hex32(address));
    };
    const Symbol* function = map_.symbols.containing(address);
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
        p.haltPause = map_.symbols.containing(address) != nullptr &&
                      map_.symbols.containing(address)->address == haltPause;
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
          throw BenchError("the image reaches CR" + std::to_string(p.controlRegister) + " at " + hex32(address) +
                           ", which the bench does not model");
        }
        break;
      }
      case X86_INS_INT3: return;  // padding between functions; executed, it faults
      default:
        if (cs_insn_group(disassemblerOf(insn), &insn, CS_GRP_PRIVILEGE) || insn.id == X86_INS_POPFD ||
            insn.id == X86_INS_HLT || cs_insn_group(disassemblerOf(insn), &insn, CS_GRP_IRET)) {
          throw BenchError("the image holds " + std::string(insn.mnemonic) + " " + insn.op_str + " at " +
                           hex32(address) + ", a privileged instruction the bench does not perform");
        }
        return;
    }
    privileged_[address] = p;
  }

  // The register access of a memory-mapped register primitive: a MOV or MOVZX with a
  // memory operand not on the stack. The primitive's other instructions run as they are.
  void classifyRegisterAccess(const cs_insn& insn, Privileged& p) {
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
      throw BenchError("the register primitive at " + hex32(static_cast<uint32_t>(insn.address)) + " accesses "
                       "its register with " + insn.mnemonic + " " + insn.op_str + ", which the bench does not perform");
    }
    const x86_op_mem& m = x86.operands[memory].mem;
    p.operation = memory == 0 ? Operation::RegisterWrite : Operation::RegisterRead;
    p.width = x86.operands[memory].size;
    p.memory = {unicornRegister(static_cast<x86_reg>(m.base)), unicornRegister(static_cast<x86_reg>(m.index)),
                m.scale, m.disp};
    p.generalRegister = whole;
    p.zeroExtend = insn.id == X86_INS_MOVZX || other.size == 4;
    privileged_[static_cast<uint32_t>(insn.address)] = p;
  }

  // Group tests need the handle only for its architecture.
  static csh disassemblerOf(const cs_insn&) {
    static csh handle = [] {
      csh h = 0;
      cs_open(CS_ARCH_X86, CS_MODE_32, &h);
      cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
      return h;
    }();
    return handle;
  }

  uint32_t effectiveAddress(const MemoryOperand& m) {
    uint32_t address = static_cast<uint32_t>(m.displacement);
    if (m.base != UC_X86_REG_INVALID) {
      address += reg(m.base);
    }
    if (m.index != UC_X86_REG_INVALID) {
      address += reg(m.index) * static_cast<uint32_t>(m.scale);
    }
    return address;
  }

  static void onPrivileged(uc_engine*, uint64_t address, uint32_t, void*) {
    Engine& engine = current();
    engine.guarded([&] {
      engine.perform(engine.privileged_.at(static_cast<uint32_t>(address)));
      engine.setReg(UC_X86_REG_EIP, static_cast<uint32_t>(address) + engine.privileged_.at(static_cast<uint32_t>(address)).length);
      return 0;
    });
  }

  void setAccumulator(unsigned width, uint32_t value) {
    uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    setReg(UC_X86_REG_EAX, (reg(UC_X86_REG_EAX) & ~mask) | (value & mask));
  }

  void setEdxEax(uint64_t value) {
    setReg(UC_X86_REG_EAX, static_cast<uint32_t>(value));
    setReg(UC_X86_REG_EDX, static_cast<uint32_t>(value >> 32));
  }

  void perform(const Privileged& p) {
    switch (p.operation) {
      case Operation::In: {
        auto port = static_cast<uint16_t>(p.portInDx ? reg(UC_X86_REG_EDX) : p.port);
        setAccumulator(p.width, p.width == 1 ? IoRead8(port) : p.width == 2 ? IoRead16(port) : IoRead32(port));
        break;
      }
      case Operation::Out: {
        auto port = static_cast<uint16_t>(p.portInDx ? reg(UC_X86_REG_EDX) : p.port);
        uint32_t value = reg(UC_X86_REG_EAX);
        p.width == 1 ? IoWrite8(port, static_cast<uint8_t>(value))
        : p.width == 2 ? IoWrite16(port, static_cast<uint16_t>(value))
                       : IoWrite32(port, value);
        break;
      }
      case Operation::Rdmsr: setEdxEax(ReadMsr(reg(UC_X86_REG_ECX))); break;
      case Operation::Wrmsr:
        WriteMsr(reg(UC_X86_REG_ECX), uint64_t{reg(UC_X86_REG_EDX)} << 32 | reg(UC_X86_REG_EAX));
        break;
      case Operation::Rdtsc: setEdxEax(ReadTsc()); break;
      case Operation::Cpuid: {
        CPUID_REGISTERS registers;
        Cpuid(reg(UC_X86_REG_EAX), &registers);
        setReg(UC_X86_REG_EAX, registers.Eax);
        setReg(UC_X86_REG_EBX, registers.Ebx);
        setReg(UC_X86_REG_ECX, registers.Ecx);
        setReg(UC_X86_REG_EDX, registers.Edx);
        break;
      }
      case Operation::Pause: p.haltPause ? CpuHaltPause() : CpuPause(); break;
      case Operation::Cli: DisableInterrupts(); break;
      case Operation::Sti: EnableInterrupts(); break;
      case Operation::Pushf: {
        uint32_t eflags = ReadEflags();
        uint32_t esp = reg(UC_X86_REG_ESP) - 4;
        writeGuest(esp, &eflags, 4);
        setReg(UC_X86_REG_ESP, esp);
        break;
      }
      case Operation::Wbinvd: WriteBackInvalidateCaches(); break;
      case Operation::Invd: InvalidateCaches(); break;
      case Operation::ReadCr:
        setReg(p.generalRegister, p.controlRegister == 0 ? ReadCr0() : p.controlRegister == 3 ? ReadCr3() : ReadCr4());
        break;
      case Operation::WriteCr: {
        uint32_t value = reg(p.generalRegister);
        p.controlRegister == 0 ? WriteCr0(value) : p.controlRegister == 3 ? WriteCr3(value) : WriteCr4(value);
        break;
      }
      case Operation::Sidt:
      case Operation::Sgdt: {
        IA32_DESCRIPTOR descriptor;
        p.operation == Operation::Sidt ? ReadIdtr(&descriptor) : ReadGdtr(&descriptor);
        writeGuest(effectiveAddress(p.memory), &descriptor, sizeof descriptor);
        break;
      }
      case Operation::RegisterRead: {
        uint32_t value = context_.mmioRead(effectiveAddress(p.memory), p.width);
        uint32_t mask = p.width == 4 ? 0xFFFFFFFFu : (1u << (8 * p.width)) - 1;
        setReg(p.generalRegister, p.zeroExtend ? value : (reg(p.generalRegister) & ~mask) | (value & mask));
        break;
      }
      case Operation::RegisterWrite: {
        uint32_t mask = p.width == 4 ? 0xFFFFFFFFu : (1u << (8 * p.width)) - 1;
        context_.mmioWrite(effectiveAddress(p.memory), p.width, reg(p.generalRegister) & mask);
        break;
      }
      case Operation::Lgdt: {
        IA32_DESCRIPTOR descriptor;
        if (uc_mem_read(uc_, effectiveAddress(p.memory), &descriptor, sizeof descriptor) != UC_ERR_OK) {
          throw BenchError("LGDT reads its descriptor from memory the module cannot reach");
        }
        WriteGdtr(&descriptor);
        break;
      }
    }
  }

  // The host build records each physical address the module turns into a pointer; the
  // image's own function runs on after the bench has recorded it the same way.
  static void onPhysicalAddressToPointer(uc_engine*, uint64_t, uint32_t, void*) {
    Engine& engine = current();
    engine.guarded([&] {
      ::PhysicalAddressToPointer(engine.readWord(engine.reg(UC_X86_REG_ESP) + 4));
      return 0;
    });
  }

  // ---- Traps: calls out of the module ----

  struct Trap {
    uintptr_t native;
    uint32_t flashPointerArguments;  // bit n: argument n is a memory pointer that may lie in the flash
    std::string name;
    // Runs after the native call, with the argument words and the result.
    std::function<void(const uint32_t* arguments, uint64_t result)> after = nullptr;
  };

  uint32_t trapFor(uintptr_t native, uint32_t flashPointerArguments = 0,
                   std::function<void(const uint32_t*, uint64_t)> after = nullptr) {
    if (auto at = trapOfNative_.find(native); at != trapOfNative_.end()) {
      return at->second;
    }
    if (traps_.size() >= kTrapSize) {
      throw BenchError("the emulated run ran out of trap addresses");
    }
    auto address = kTrapBase + static_cast<uint32_t>(traps_.size());
    traps_.push_back({native, flashPointerArguments, "", std::move(after)});
    trapOfNative_[native] = address;
    return address;
  }

  static void onTrap(uc_engine*, uint64_t address, uint32_t, void*) {
    Engine& engine = current();
    engine.guarded([&] {
      engine.runTrap(engine.traps_.at(static_cast<uint32_t>(address) - kTrapBase));
      return 0;
    });
  }

  void runTrap(const Trap& trap) {
    uint32_t esp = reg(UC_X86_REG_ESP);
    uint32_t returnAddress = readWord(esp);
    uint32_t arguments[kNativeArguments] = {};
    for (size_t i = 0; i < kNativeArguments; i++) {
      uint32_t word = 0;
      uc_mem_read(uc_, esp + 4 + 4 * i, &word, 4);  // beyond the stack's top reads as 0
      arguments[i] = word;
    }
    uint32_t native[kNativeArguments];
    std::copy(std::begin(arguments), std::end(arguments), native);
    for (size_t i = 0; i < kNativeArguments; i++) {
      if ((trap.flashPointerArguments >> i & 1) != 0 && native[i] >= PhysicalMemory::kFlashBase) {
        native[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context_.memory().translate(native[i])));
      }
    }
    auto function = reinterpret_cast<NativeFunction>(trap.native);
    uint64_t result = function(native[0], native[1], native[2], native[3], native[4], native[5], native[6], native[7]);
    if (trap.after) {
      trap.after(arguments, result);
    }
    setEdxEax(result);
    setReg(UC_X86_REG_ESP, esp + 4);
    setReg(UC_X86_REG_EIP, returnAddress);
  }

  // The services table in the RAM gets a trap in each slot that holds a function.
  void trapServicesTable() {
    auto* words = reinterpret_cast<uint32_t*>(const_cast<EFI_PEI_SERVICES*>(*machine_.pei().services()));
    for (size_t slot = sizeof(EFI_TABLE_HEADER) / 4; slot < sizeof(EFI_PEI_SERVICES) / 4; slot++) {
      if (!isHostCode(words[slot])) {
        continue;
      }
      size_t offset = slot * 4;
      uint32_t flashPointers = offset == offsetof(EFI_PEI_SERVICES, CopyMem) ? 0b11
                               : offset == offsetof(EFI_PEI_SERVICES, SetMem) ? 0b01
                                                                               : 0;
      std::function<void(const uint32_t*, uint64_t)> after;
      if (offset == offsetof(EFI_PEI_SERVICES, LocatePpi)) {
        // LocatePpi(PeiServices, Guid, Instance, Descriptor, Ppi): the interface of
        // another module is handed over as a copy the module can read.
        after = [this](const uint32_t* arguments, uint64_t status) {
          if (static_cast<EFI_STATUS>(status) != published::EFI_SUCCESS || arguments[4] == 0) {
            return;
          }
          uint32_t interface = readWord(arguments[4]);
          uint32_t visible = visibleInterface(interface);
          writeGuest(arguments[4], &visible, 4);
        };
      }
      words[slot] = trapFor(words[slot], flashPointers, std::move(after));
    }
  }

  // An interface pointer as the module may use it: its own, or a copy of another
  // module's with its operations trapped.
  uint32_t visibleInterface(uint32_t interface) {
    if (interface == 0 || sharedWithModule(interface) || (interface >= kShadowBase && interface < kTrapBase)) {
      return interface;
    }
    if (auto at = shadows_.find(interface); at != shadows_.end()) {
      return at->second;
    }
    const EFI_GUID* guid = nullptr;
    for (const PeiFoundation::InstalledPpi& ppi : machine_.pei().ppis()) {
      if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ppi.descriptor->Ppi)) == interface) {
        guid = &ppi.guid;
      }
    }
    std::optional<uint32_t> size = guid != nullptr ? interfaceSize(*guid) : std::nullopt;
    if (!size) {
      throw BenchError("the module is handed the interface at " + hex32(interface) +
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
    writeGuest(shadow, words.data(), *size);
    shadowUsed_ += static_cast<uint32_t>(words.size() * 4 + 4) & ~3u;
    shadows_[interface] = shadow;
    return shadow;
  }

  // A PMIC_OPS table that another module published holds the host build's functions;
  // the image gets the same table with its own.
  void translatePmicTables() {
    std::optional<SymbolTable> shared;  // read only when a table is there to translate
    auto* hob = reinterpret_cast<uint8_t*>(machine_.pei().handoff());
    while (context_.memory().isRam(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hob)), sizeof(EFI_HOB_GENERIC_HEADER))) {
      auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob);
      if (header->HobType == published::EFI_HOB_TYPE_END_OF_HOB_LIST ||
          header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
        break;
      }
      auto* guidHob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(hob);
      if (header->HobType == published::EFI_HOB_TYPE_GUID_EXTENSION && header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
          guidHob->Name == published::kPmicOpsHob) {
        auto* words = reinterpret_cast<uint32_t*>(guidHob + 1);
        if (!shared) {
          shared = hostSymbols().sharedWith(map_.symbols);
        }
        for (size_t i = 0; i < (header->HobLength - sizeof(EFI_HOB_GUID_TYPE)) / 4; i++) {
          const Symbol* symbol = shared->containing(words[i]);
          if (symbol != nullptr) {
            words[i] = *map_.symbols.address(symbol->name) + (words[i] - symbol->address);
          }
        }
      }
      hob += header->HobLength;
    }
  }

  // ---- Counting ----

  struct Block {
    uint32_t instructions;
    uint64_t* counter;  // of the function the block lies in
  };

  void countInstructions() {
    if (!counting_) {
      hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(onBlock), 1, 0);
      counting_ = true;
    }
  }

  static void onBlock(uc_engine*, uint64_t address, uint32_t size, void*) {
    Engine& engine = current();
    auto [at, added] = engine.blocks_.try_emplace(static_cast<uint32_t>(address), Block{0, nullptr});
    if (added) {
      at->second = engine.decodeBlock(static_cast<uint32_t>(address), size);
    }
    *at->second.counter += at->second.instructions;
  }

  Block decodeBlock(uint32_t address, uint32_t size) {
    std::vector<uint8_t> code(size);
    uc_mem_read(uc_, address, code.data(), size);
    cs_insn* insns = nullptr;
    size_t count = cs_disasm(disassemblerOf(cs_insn{}), code.data(), code.size(), address, 0, &insns);
    cs_free(insns, count);
    const Symbol* symbol = map_.symbols.containing(address);
    return {static_cast<uint32_t>(count), &byFunction_[symbol != nullptr ? symbol->name : "(outside the image)"]};
  }

  // ---- Calls into the module ----

  struct Frame {
    uint32_t function;
    uint32_t top;     // the caller's stack pointer before the return address
    uint32_t lowest;  // the lowest stack byte the call has written so far
  };

  // The lowest stack address written since the region below `top` was painted.
  uint32_t lowestWritten(uint32_t top) const {
    auto* words = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(kStackBase));
    for (uint32_t i = 0; i < (top - kStackBase) / 4; i++) {
      if (words[i] != kStackPaint) {
        return kStackBase + 4 * i;
      }
    }
    return top;
  }

  void paint(uint32_t below) {
    auto* words = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(kStackBase));
    std::fill(words, words + (below - kStackBase) / 4, kStackPaint);
  }

  uint64_t call(uint32_t address, const Word* words, size_t count) {
    bool nested = !frames_.empty();
    uint32_t esp = nested ? reg(UC_X86_REG_ESP) : kStackBase + kStackSize - kArgumentSlack;
    if (nested) {
      frames_.back().lowest = std::min(frames_.back().lowest, lowestWritten(frames_.back().top));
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
    stackWords[0] = kReturnTrap;
    for (size_t i = 0; i < count; i++) {
      uint32_t value = words[i].value;
      if (!words[i].pointer || value == 0 || sharedWithModule(value)) {
        // a value, or memory the module reaches itself
      } else if (words[i].objectSize != 0 && !isInterface(value)) {
        esp = (esp - words[i].objectSize) & ~3u;
        void* host = reinterpret_cast<void*>(static_cast<uintptr_t>(value));
        writeGuest(esp, host, words[i].objectSize);
        copies.push_back({esp, host, words[i].objectSize, words[i].objectWritable});
        value = esp;
      } else {
        value = visibleInterface(value);
      }
      stackWords[i + 1] = value;
    }
    esp -= static_cast<uint32_t>(stackWords.size() * 4);
    writeGuest(esp, stackWords.data(), stackWords.size() * 4);

    uc_context* saved = nullptr;
    if (nested) {
      check(uc_context_alloc(uc_, &saved), "save its registers");
      uc_context_save(uc_, saved);
    }
    paint(esp);
    frames_.push_back({address, esp + 4, esp + 4});
    setReg(UC_X86_REG_ESP, esp);
    setReg(UC_X86_REG_EIP, address);
    uc_err error = uc_emu_start(uc_, address, kReturnTrap, 0, 0);
    Frame frame = frames_.back();
    frames_.pop_back();
    frame.lowest = std::min(frame.lowest, lowestWritten(frame.top));
    std::string name = map_.symbols.containing(frame.function) != nullptr
                           ? map_.symbols.containing(frame.function)->name
                           : hex32(frame.function);
    depths_[name] = std::max(depths_[name], frame.top - frame.lowest);
    uint64_t result = uint64_t{reg(UC_X86_REG_EDX)} << 32 | reg(UC_X86_REG_EAX);
    for (const Copy& copy : copies) {
      if (copy.writeBack) {
        uc_mem_read(uc_, copy.guest, copy.host, copy.size);
      }
    }
    if (nested) {
      uc_context_restore(uc_, saved);
      uc_context_free(saved);
      // The outer call's measurement must not count what this one wrote.
      paint(outerEsp);
    }
    if (error != UC_ERR_OK) {
      fault(std::string("stopped the emulated processor: ") + uc_strerror(error));
    }
    if (pending_) {
      std::exception_ptr pending = pending_;
      pending_ = nullptr;
      std::rethrow_exception(pending);
    }
    return result;
  }

  bool isInterface(uint32_t address) const {
    for (const PeiFoundation::InstalledPpi& ppi : machine_.pei().ppis()) {
      if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ppi.descriptor->Ppi)) == address) {
        return true;
      }
    }
    return false;
  }

  Machine& machine_;
  Context& context_;  // the machine's, which the guest's accesses reach
  std::string sha256_;
  LinkMap map_;
  LoadedImage loaded_{};
  uc_engine* uc_ = nullptr;
  std::unordered_map<uint32_t, Privileged> privileged_;
  std::deque<Trap> traps_;  // a trap in use stays put while others are added
  std::unordered_map<uintptr_t, uint32_t> trapOfNative_;
  std::unordered_map<uint32_t, uint32_t> shadows_;
  uint32_t shadowUsed_ = 0;
  std::exception_ptr pending_;
  std::vector<Frame> frames_;
  std::map<std::string, uint32_t> depths_;
  bool counting_ = false;
  std::unordered_map<uint32_t, Block> blocks_;
  std::map<std::string, uint64_t> byFunction_;  // std::map: its nodes stay put
  static inline Engine* current_ = nullptr;
};

EmulatedModule::EmulatedModule(Machine& machine, const ModuleImage& image)
    : ModuleInterface(false), engine_(std::make_unique<Engine>(machine, image)) {
  machine.runModule(*this);
}

EmulatedModule::~EmulatedModule() = default;

std::string EmulatedModule::description() const { return "image, SHA-256 " + engine_->sha256_; }

EFI_STATUS EmulatedModule::entry(const EFI_PEI_SERVICES** services) {
  const Word words[] = {{0, true, 0, false},
                        {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(services)), true, 0, false}};
  return static_cast<EFI_STATUS>(callWords(engine_->loaded_.entryPoint, words, 2));
}

uint64_t EmulatedModule::callWords(uint32_t address, const Word* words, size_t count) {
  return engine_->call(address, words, count);
}

const std::map<std::string, uint32_t>& EmulatedModule::stackDepths() const { return engine_->depths_; }
const SymbolTable& EmulatedModule::symbols() const { return engine_->map_.symbols; }
void EmulatedModule::countInstructions() { engine_->countInstructions(); }
const std::map<std::string, uint64_t>& EmulatedModule::instructionsByFunction() const { return engine_->byFunction_; }

}  // namespace sim
