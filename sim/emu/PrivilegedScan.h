// The privileged instructions of the image, found by disassembling its code: what the
// emulated processor may not perform itself (port I/O, MSRs, TSC, CPUID, PAUSE, the
// interrupt flag, the caches, control and descriptor-table registers), each with what
// performing it through the bench needs; and the one register access of each
// memory-mapped register primitive (MmioRead8..32, MmioWrite8..32), which goes to the
// machine's memory-mapped space whatever the address, as the host build's does (an
// address in the flash window included, where a plain pointer reads the flash).
// A function of the code bytes and the image's symbols alone.
#pragma once

#include <unicorn/unicorn.h>  // the register ids the instructions name

#include <cstdint>
#include <span>
#include <unordered_map>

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
};

// By guest address.
using PrivilegedInstructions = std::unordered_map<uint32_t, PrivilegedInstruction>;

// Code of the image at its guest address.
struct CodeBytes {
  uint32_t address;
  std::span<const uint8_t> bytes;
};

// Bytes that decode as no instruction (padding between functions) are stepped over one
// at a time. Throws ImageError when the symbols do not name CpuPause and CpuHaltPause
// at two addresses, and a BenchError for a privileged instruction the bench does not
// perform (HLT, POPFD, IRET, a control register other than CR0, CR3 and CR4, ...) or a
// register primitive whose access is not a MOV or MOVZX between its register and a
// general register.
PrivilegedInstructions findPrivilegedInstructions(std::span<const CodeBytes> code, const SymbolTable& symbols);

}  // namespace sim
