// The record of everything the module did to the machine: every primitive and every
// PEI service call, in order, with its virtual time.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace sim {

enum class Space : uint8_t {
  Mmio,
  Io,
  Msr,
  ControlRegister,  // address is the register number: 0, 3 or 4
  Cpuid,            // address is the leaf, value EAX
  Instruction,      // RDTSC, PAUSE, WBINVD, INVD, CLI, STI, PUSHF, SIDT, SGDT, LGDT
  Memory,           // a physical address turned into a pointer
  I2c,              // a transfer as a device on an I2C bus saw it
  MessageBus,       // a transaction as a unit behind the message-bus window saw it
  Service,          // a PEI service or a PPI operation of another module
  Bench,            // an event of the bench itself: a fault injected, the boot stopped
};

const char* spaceName(Space space);

constexpr uint32_t kNoPciAddress = 0xFFFFFFFF;
extern const char* const kSpinName;

struct TraceEntry {
  uint64_t timeNs;
  Space space;
  bool write;
  uint8_t width;      // bytes; 0 where the access has no width
  uint32_t address;   // physical address, port, MSR, register number or leaf
  uint64_t value;
  const char* name;   // register or operation name, nullptr when the model has none
  uint32_t pci;       // configuration-space address when the access reached one
  uint32_t repeat;    // further identical spin instructions folded into this entry
  std::string detail; // arguments of a service call, or the bench's explanation
  // Decoded views: an I2C transfer has 1 when it was acknowledged, a message-bus
  // transaction (opcode << 8) | port.
  uint32_t decoded = 0;
};

class Trace {
 public:
  void record(TraceEntry entry);
  // RDTSC and PAUSE of a busy-wait loop fold into one entry per run of them; its value
  // is the last TSC read.
  void recordSpin(uint64_t timeNs, uint64_t tsc);

  // Names an access once its decoder is known.
  void annotate(size_t index, const char* name, uint32_t pci) {
    entries_[index].name = name;
    entries_[index].pci = pci;
  }
  void dropLast() { entries_.pop_back(); }
  void setValue(size_t index, uint64_t value) { entries_[index].value = value; }

  const std::vector<TraceEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<TraceEntry> entries_;
};

// One line per entry: time, space, direction, address, width, value, name.
std::string formatEntry(const TraceEntry& entry);
void printTrace(std::ostream& out, const Trace& trace, size_t first = 0);

}  // namespace sim
