// A device's registers: each declared with its offset, width, reset value and the
// kind of access of its bits; side effects as small callbacks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "bus/Decoder.h"

namespace sim {

struct RegisterSpec {
  uint32_t offset;
  uint8_t width;  // bytes: 1, 2 or 4
  const char* name;
  uint32_t reset = 0;
  uint32_t writable = 0xFFFFFFFF;  // bits a write stores; the others are read-only
  uint32_t writeOneToClear = 0;    // bits a written one clears (a written zero keeps)
  uint32_t clearOnRead = 0;        // bits a read returns and then clears
};

// A write as the register saw it: the bytes it covered, the value written to them,
// and the register's content before and after.
struct RegisterWrite {
  uint32_t before;
  uint32_t after;
  uint32_t written;
  uint32_t byteMask;
};

class RegisterBlock : public Decoder {
 public:
  RegisterBlock(std::string prefix, uint32_t size);

  void add(const RegisterSpec& layout);
  // Side effect after a write to the register at offset.
  void onWrite(uint32_t offset, std::function<void(const RegisterWrite&)> effect);
  // A register whose content the model computes at each read (a timer, a status).
  void liveValue(uint32_t offset, std::function<uint32_t()> value);

  // Back doors for models and tests: no access kinds, no side effects.
  uint32_t get(uint32_t offset) const;
  // What writes left in a register, also for one whose reads the model computes.
  uint32_t stored(uint32_t offset) const;
  void set(uint32_t offset, uint32_t value);
  void reset();

  std::optional<uint32_t> read(uint32_t offset, unsigned width, AccessNote& note) override;
  bool write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) override;

  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

 private:
  struct Register {
    RegisterSpec layout;
    std::string fullName;
    std::function<void(const RegisterWrite&)> effect;
    std::function<uint32_t()> live;
  };

  Register* registerAt(uint32_t offset);
  const Register* registerAt(uint32_t offset) const;
  bool covered(uint32_t offset, unsigned width) const;
  uint32_t load(const Register& reg) const;
  void store(const Register& reg, uint32_t value);

  std::string prefix_;
  std::vector<uint8_t> bytes_;
  std::vector<int32_t> owner_;  // index into registers_ per byte, -1 where nothing is
  std::deque<Register> registers_;
};

}  // namespace sim
