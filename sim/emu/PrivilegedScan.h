// The privileged instructions of the image, found by disassembling its code: what the
// emulated processor may not perform itself (port I/O, MSRs, TSC, CPUID, PAUSE, the
// interrupt flag, the caches, control and descriptor-table registers), each with what
// performing it through the bench needs; and the one register access of each
// memory-mapped register primitive (MmioRead8..32, MmioWrite8..32), which goes to the
// machine's memory-mapped space whatever the address, as the host build's does (an
// address in the flash window included, where a plain pointer reads the flash); the
// privileged instructions the bench does not perform, which are a fault of the module
// when it executes one; and where each instruction the scan decoded starts, so that
// execution that begins anywhere else (inside another instruction) is a fault too.
// Without a link map, the primitives themselves are found by their code. A function of
// the code bytes and the image's symbols alone.
#pragma once

#include <unicorn/unicorn.h>  // the register ids the instructions name

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

class SymbolTable;

// [base + index * scale + displacement], with Unicorn's register ids.
struct MemoryOperand {
  int base = UC_X86_REG_INVALID;
  int index = UC_X86_REG_INVALID;
  int scale = 1;
  int64_t displacement = 0;
};

struct PrivilegedInstruction {
  enum class Operation {
    In,
    Out,
    Rdmsr,
    Wrmsr,
    Rdtsc,
    Cpuid,
    Pause,
    Cli,
    Sti,
    Pushf,
    Wbinvd,
    Invd,
    ReadCr,
    WriteCr,
    Sidt,
    Sgdt,
    Lgdt,
    RegisterRead,
    RegisterWrite,  // the access of MmioRead8..32 and MmioWrite8..32
    Refused,        // a privileged instruction the bench does not perform: a fault when executed
  };
  Operation operation;
  uint8_t length;
  uint8_t width = 0;      // IN/OUT and a register access: bytes
  bool portInDx = false;  // IN/OUT: the port in DX, else `port`
  uint8_t port = 0;
  uint32_t controlRegister = 0;              // MOV CRn
  int generalRegister = UC_X86_REG_INVALID;  // MOV CRn and a register access: the other operand, whole
  MemoryOperand memory;                      // SIDT, SGDT, LGDT and a register access
  bool haltPause = false;                    // the PAUSE of CpuHaltPause
  bool zeroExtend = false;                   // a register read: the value replaces the whole register
  std::string refused;                       // Refused: the instruction as decoded, "mov dr7, eax"
};

// By guest address.
using PrivilegedInstructions = std::unordered_map<uint32_t, PrivilegedInstruction>;

// Code of the image at its guest address.
struct CodeBytes {
  uint32_t address;
  std::span<const uint8_t> bytes;
};

// The first byte of each instruction the scan decoded, over the code's ranges.
class InstructionStarts {
 public:
  InstructionStarts() = default;
  InstructionStarts(uint32_t begin, uint32_t end) : begin_(begin), starts_(end - begin) {}
  void add(uint32_t address) { starts_[address - begin_] = 1; }
  bool startsAt(uint32_t address) const { return address - begin_ < starts_.size() && starts_[address - begin_] != 0; }

 private:
  uint32_t begin_ = 0;
  std::vector<uint8_t> starts_;  // by address from begin_: 1 where an instruction starts
};

struct CodeScan {
  PrivilegedInstructions privileged;
  InstructionStarts starts;
};

// Bytes that decode as no instruction (padding between functions) are stepped over one
// at a time, and start no instruction. A privileged instruction the bench does not
// perform (HLT, POPFD, IRET, SYSENTER, MOV DRn, a control register other than CR0, CR3
// and CR4, a segment register load, ...) is kept as Refused. Throws ImageError when the
// symbols do not name CpuPause and CpuHaltPause at two addresses, and a BenchError for
// a register primitive whose access is not a MOV or MOVZX between its register and a
// general register, or a memory operand through a register the bench does not follow.
CodeScan scanCode(std::span<const CodeBytes> code, const SymbolTable& symbols);

// Without a link map: the hardware-access primitives the emulated run must find
// (CpuPause, CpuHaltPause, PhysicalAddressToPointer, MmioRead8..32, MmioWrite8..32),
// recognised by their whole code among the targets of the image's direct calls, each
// named with the extent of its code. CpuHaltPause is the PAUSE function that the code
// calls only in a loop without exit, CpuPause every other. Throws ImageError when two
// functions have the code of one primitive, or the PAUSE functions are not one of
// each kind: without names the bench cannot tell which one the module calls.
SymbolTable primitivesByCode(std::span<const CodeBytes> code);

}  // namespace sim
