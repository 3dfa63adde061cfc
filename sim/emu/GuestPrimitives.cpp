/*
 * Carries out the image's privileged instructions on the bench's machine instead of on the
 * emulator's own state. The constructor hooks the address of each one; when the guest gets there,
 * onPrivileged lets the debugger go first, looks the decoded instruction up by its address, has
 * perform act on it with operands from the emulated registers, and moves EIP past it.
 * Memory-mapped accesses go through the context, while ports, MSRs and control registers go
 * through the bench primitives. Both callbacks run under the processor's guarded, which holds an
 * error until the emulation has stopped.
 */
#include "emu/GuestPrimitives.h"

#include <utility>

#include "base/Outcome.h"
#include "bus/Decoder.h"
#include "context/Context.h"
#include "emu/GuestProcessor.h"
#include "hw/Primitives.h"

namespace sim {

namespace {

using Operation = PrivilegedInstruction::Operation;

}  // namespace

GuestPrimitives::GuestPrimitives(GuestProcessor& processor, Context& context, PrivilegedInstructions instructions,
                                 std::optional<uint32_t> physicalAddressToPointer)
    : processor_(processor),
      context_(context),
      instructions_(std::move(instructions)),
      physicalAddressToPointer_(physicalAddressToPointer) {
  // Begin equals end, so a hook fires for that one address. The loop walks the member because the
  // parameter has been moved from. Each hook keeps this as its data, so the object must outlive
  // the guest's runs.
  for (const auto& [address, instruction] : instructions_) {
    processor.hook(UC_HOOK_CODE, reinterpret_cast<void*>(onPrivileged), this, address, address);
  }
  if (physicalAddressToPointer) {
    processor.hook(UC_HOOK_CODE, reinterpret_cast<void*>(onPhysicalAddressToPointer), this, *physicalAddressToPointer,
                   *physicalAddressToPointer);
  }
}

void GuestPrimitives::onPrivileged(uc_engine*, uint64_t address, uint32_t, void* self) {
  auto& primitives = *static_cast<GuestPrimitives*>(self);
  // The body returns 0 only because guarded gives back a value-initialized result after an error,
  // which a void body could not have.
  primitives.processor_.guarded([&] {
    if (primitives.processor_.beforeInstruction(static_cast<uint32_t>(address))) {
      return 0;
    }
    const PrivilegedInstruction& instruction = primitives.instructions_.at(static_cast<uint32_t>(address));
    if (instruction.operation == Operation::Refused) {
      // Held where it is, never performed: the emulated processor would act on its own
      // state, not the machine's.
      primitives.processor_.fault("executed " + instruction.refused +
                                  ", a privileged instruction the bench does not perform");
      return 0;
    }
    primitives.perform(instruction);
    // EIP moves only after perform has returned, so an error thrown in there is reported at the
    // instruction itself. The new EIP also keeps the emulator from executing the instruction: one
    // of 2 bytes at 0x1000 goes on at 0x1002.
    primitives.processor_.setReg(UC_X86_REG_EIP, static_cast<uint32_t>(address) + instruction.length);
    primitives.processor_.afterInstruction();
    return 0;
  });
}

// The host build records each physical address the module turns into a pointer; the
// image's own function runs on after the bench has recorded it the same way.
void GuestPrimitives::onPhysicalAddressToPointer(uc_engine*, uint64_t address, uint32_t, void* self) {
  // At the function's first instruction nothing has been pushed yet, so ESP points at the return
  // address and ESP + 4 at the argument. EIP stays as it is, which lets the image's function run.
  GuestProcessor& processor = static_cast<GuestPrimitives*>(self)->processor_;
  processor.guarded([&] {
    if (processor.beforeInstruction(static_cast<uint32_t>(address))) {
      return 0;
    }
    ::PhysicalAddressToPointer(processor.readWord(processor.reg(UC_X86_REG_ESP) + 4));
    return 0;
  });
}

// Sums wrap at 32 bits as on the processor, so a negative displacement works: -8 with base 0x1000
// and index 3 scaled by 4 gives 0x1004. An absent base or index adds nothing.
uint32_t GuestPrimitives::effectiveAddress(const MemoryOperand& m) {
  uint32_t address = static_cast<uint32_t>(m.displacement);
  if (m.base != UC_X86_REG_INVALID) {
    address += processor_.reg(m.base);
  }
  if (m.index != UC_X86_REG_INVALID) {
    address += processor_.reg(m.index) * static_cast<uint32_t>(m.scale);
  }
  return address;
}

// Replaces only the bits under the mask, as a narrow IN leaves the rest of EAX alone: with mask
// 0xFF, EAX 0x12345678 and value 0xAB make 0x123456AB.
void GuestPrimitives::setAccumulator(unsigned width, uint32_t value) {
  uint32_t mask = widthMask(width);
  processor_.setReg(UC_X86_REG_EAX, (processor_.reg(UC_X86_REG_EAX) & ~mask) | (value & mask));
}

void GuestPrimitives::perform(const PrivilegedInstruction& p) {
  GuestProcessor& cpu = processor_;
  switch (p.operation) {
    case Operation::In: {
      // The cast keeps DX and drops the upper half of EDX.
      auto port = static_cast<uint16_t>(p.portInDx ? cpu.reg(UC_X86_REG_EDX) : p.port);
      setAccumulator(p.width, p.width == 1 ? IoRead8(port) : p.width == 2 ? IoRead16(port) : IoRead32(port));
      break;
    }
    case Operation::Out: {
      auto port = static_cast<uint16_t>(p.portInDx ? cpu.reg(UC_X86_REG_EDX) : p.port);
      uint32_t value = cpu.reg(UC_X86_REG_EAX);
      p.width == 1   ? IoWrite8(port, static_cast<uint8_t>(value))
      : p.width == 2 ? IoWrite16(port, static_cast<uint16_t>(value))
                     : IoWrite32(port, value);
      break;
    }
    case Operation::Rdmsr: cpu.setEdxEax(ReadMsr(cpu.reg(UC_X86_REG_ECX))); break;
    case Operation::Wrmsr: WriteMsr(cpu.reg(UC_X86_REG_ECX), cpu.edxEax()); break;
    case Operation::Rdtsc: cpu.setEdxEax(ReadTsc()); break;
    case Operation::Cpuid: {
      CPUID_REGISTERS registers;
      Cpuid(cpu.reg(UC_X86_REG_EAX), &registers);
      cpu.setReg(UC_X86_REG_EAX, registers.Eax);
      cpu.setReg(UC_X86_REG_EBX, registers.Ebx);
      cpu.setReg(UC_X86_REG_ECX, registers.Ecx);
      cpu.setReg(UC_X86_REG_EDX, registers.Edx);
      break;
    }
    case Operation::Pause: p.haltPause ? CpuHaltPause() : CpuPause(); break;
    case Operation::Cli: DisableInterrupts(); break;
    case Operation::Sti: EnableInterrupts(); break;
    case Operation::Pushf: {
      uint32_t eflags = ReadEflags();
      uint32_t esp = cpu.reg(UC_X86_REG_ESP) - 4;
      // The word is written before ESP moves, so a write that throws leaves ESP unchanged. With
      // ESP 0x1000 the flags land at 0xFFC.
      cpu.write(esp, &eflags, 4);
      cpu.setReg(UC_X86_REG_ESP, esp);
      break;
    }
    case Operation::Wbinvd: WriteBackInvalidateCaches(); break;
    case Operation::Invd: InvalidateCaches(); break;
    case Operation::ReadCr:
      cpu.setReg(p.generalRegister, p.controlRegister == 0   ? ReadCr0()
                                    : p.controlRegister == 3 ? ReadCr3()
                                                             : ReadCr4());
      break;
    case Operation::WriteCr: {
      uint32_t value = cpu.reg(p.generalRegister);
      p.controlRegister == 0 ? WriteCr0(value) : p.controlRegister == 3 ? WriteCr3(value) : WriteCr4(value);
      break;
    }
    case Operation::Sidt:
    case Operation::Sgdt: {
      IA32_DESCRIPTOR descriptor;
      p.operation == Operation::Sidt ? ReadIdtr(&descriptor) : ReadGdtr(&descriptor);
      cpu.write(effectiveAddress(p.memory), &descriptor, sizeof descriptor);
      break;
    }
    case Operation::RegisterRead: {
      uint32_t value = context_.mmioRead(effectiveAddress(p.memory), p.width);
      uint32_t mask = widthMask(p.width);
      // A zero-extending load replaces the whole register, and a plain one merges: reading 0x80
      // with mask 0xFF into 0x11223344 gives 0x00000080 or 0x11223380.
      cpu.setReg(p.generalRegister, p.zeroExtend ? value : (cpu.reg(p.generalRegister) & ~mask) | (value & mask));
      break;
    }
    case Operation::RegisterWrite:
      context_.mmioWrite(effectiveAddress(p.memory), p.width, cpu.reg(p.generalRegister) & widthMask(p.width));
      break;
    case Operation::Lgdt: {
      IA32_DESCRIPTOR descriptor;
      // The descriptor is read in full before WriteGdtr, so an unreadable operand leaves the
      // machine's GDTR alone. The error passes through guarded, which adds where the guest was.
      if (uc_mem_read(cpu.unicorn(), effectiveAddress(p.memory), &descriptor, sizeof descriptor) != UC_ERR_OK) {
        throw BenchError("LGDT reads its descriptor from memory the module cannot reach");
      }
      WriteGdtr(&descriptor);
      break;
    }
    case Operation::Refused: break;  // held by onPrivileged
  }
}

}  // namespace sim
