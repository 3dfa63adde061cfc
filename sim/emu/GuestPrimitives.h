// The image's privileged instructions, each performed through the bench primitive the
// host build calls (IN and OUT, RDMSR, WRMSR, RDTSC, CPUID, PAUSE, CLI, STI, PUSHF,
// WBINVD, INVD, MOV CRn, SIDT, SGDT, LGDT), as is the register access of the MmioRead
// and MmioWrite primitives, so that time and trace advance as in the host build; and
// PhysicalAddressToPointer recorded as the host build records it. A privileged
// instruction the bench does not perform is a fault of the module when it executes.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <optional>

#include "emu/PrivilegedScan.h"

namespace sim {

class Context;
class GuestProcessor;

class GuestPrimitives {
 public:
  // Hooks each of the instructions, and the first instruction of the image's
  // PhysicalAddressToPointer where the image has one.
  GuestPrimitives(GuestProcessor& processor, Context& context, PrivilegedInstructions instructions,
                  std::optional<uint32_t> physicalAddressToPointer);
  GuestPrimitives(const GuestPrimitives&) = delete;
  GuestPrimitives& operator=(const GuestPrimitives&) = delete;

  // The instruction at the address is one of those the bench performs or records.
  bool performs(uint32_t address) const {
    return instructions_.contains(address) || address == physicalAddressToPointer_;
  }

 private:
  static void onPrivileged(uc_engine*, uint64_t address, uint32_t, void* self);
  static void onPhysicalAddressToPointer(uc_engine*, uint64_t, uint32_t, void* self);
  void perform(const PrivilegedInstruction& instruction);
  uint32_t effectiveAddress(const MemoryOperand& m);
  void setAccumulator(unsigned width, uint32_t value);

  GuestProcessor& processor_;
  Context& context_;  // the machine's, whose memory-mapped space the register primitives reach
  PrivilegedInstructions instructions_;
  std::optional<uint32_t> physicalAddressToPointer_;
};

}  // namespace sim
