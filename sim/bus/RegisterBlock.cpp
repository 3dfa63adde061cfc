/*
 * Models a device's registers over one little-endian byte array, with an owner index per byte that
 * tells which register it belongs to. add claims the bytes, and must come before onWrite or
 * liveValue can attach a callback to a register. read and write first require that every byte has
 * an owner, then go register by register, so one access may take part of a register or span
 * several.
 */
#include "bus/RegisterBlock.h"

#include <algorithm>

#include "base/Outcome.h"

namespace sim {

RegisterBlock::RegisterBlock(std::string prefix, uint32_t size)
    : prefix_(std::move(prefix)), bytes_(size, 0), owner_(size, -1) {}

void RegisterBlock::add(const RegisterSpec& layout) {
  if (layout.width != 1 && layout.width != 2 && layout.width != 4) {
    throw BenchError(prefix_ + ": register " + layout.name + " has no valid width");
  }
  if (layout.offset % layout.width != 0 || layout.offset + layout.width > bytes_.size()) {
    throw BenchError(prefix_ + ": register " + layout.name + " lies outside the block or unaligned");
  }
  // All bytes are checked before any is claimed, so a refused register leaves the owner table
  // unchanged.
  for (unsigned i = 0; i < layout.width; i++) {
    if (owner_[layout.offset + i] != -1) {
      throw BenchError(prefix_ + ": register " + layout.name + " overlaps another");
    }
  }
  auto index = static_cast<int32_t>(registers_.size());
  // Growing a deque at its end does not move its elements, so the name pointers that accesses
  // leave in an AccessNote stay valid after later additions.
  registers_.push_back({layout, prefix_.empty() ? layout.name : prefix_ + "." + layout.name, {}, {}});
  for (unsigned i = 0; i < layout.width; i++) {
    owner_[layout.offset + i] = index;
  }
  store(registers_.back(), layout.reset);
}

RegisterBlock::Register* RegisterBlock::registerAt(uint32_t offset) {
  return offset < owner_.size() && owner_[offset] >= 0 ? &registers_[static_cast<size_t>(owner_[offset])] : nullptr;
}

const RegisterBlock::Register* RegisterBlock::registerAt(uint32_t offset) const {
  return const_cast<RegisterBlock*>(this)->registerAt(offset);
}

void RegisterBlock::onWrite(uint32_t offset, std::function<void(const RegisterWrite&)> effect) {
  Register* reg = registerAt(offset);
  // The offset must be the register's first byte; one inside the register is refused.
  if (reg == nullptr || reg->layout.offset != offset) {
    throw BenchError(prefix_ + ": no register at the offset of a write effect");
  }
  reg->effect = std::move(effect);
}

void RegisterBlock::liveValue(uint32_t offset, std::function<uint32_t()> value) {
  Register* reg = registerAt(offset);
  if (reg == nullptr || reg->layout.offset != offset) {
    throw BenchError(prefix_ + ": no register at the offset of a live value");
  }
  reg->live = std::move(value);
}

uint32_t RegisterBlock::load(const Register& reg) const {
  uint32_t value = 0;
  for (unsigned i = 0; i < reg.layout.width; i++) {
    value |= static_cast<uint32_t>(bytes_[reg.layout.offset + i]) << (8 * i);
  }
  return value;
}

void RegisterBlock::store(const Register& reg, uint32_t value) {
  for (unsigned i = 0; i < reg.layout.width; i++) {
    bytes_[reg.layout.offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint32_t RegisterBlock::get(uint32_t offset) const {
  const Register* reg = registerAt(offset);
  if (reg == nullptr) {
    throw BenchError(prefix_ + ": no register at that offset");
  }
  return reg->live ? reg->live() : load(*reg);
}

uint32_t RegisterBlock::stored(uint32_t offset) const {
  const Register* reg = registerAt(offset);
  if (reg == nullptr) {
    throw BenchError(prefix_ + ": no register at that offset");
  }
  return load(*reg);
}

// Any byte offset within the register selects it, and the whole register is replaced, with bits
// beyond its width dropped. If its value is computed by a callback, get and read still return the
// computed value and only stored shows this one.
void RegisterBlock::set(uint32_t offset, uint32_t value) {
  const Register* reg = registerAt(offset);
  if (reg == nullptr) {
    throw BenchError(prefix_ + ": no register at that offset");
  }
  store(*reg, value);
}

// Restores contents without running write effects; attached callbacks stay.
void RegisterBlock::reset() {
  for (const Register& reg : registers_) {
    store(reg, reg.layout.reset);
  }
}

bool RegisterBlock::covered(uint32_t offset, unsigned width) const {
  // The second test catches a wrapped sum: offset 0xFFFFFFFE with width 4 gives 2, which could
  // pass the first.
  if (offset + width > owner_.size() || offset + width < offset) {
    return false;
  }
  for (unsigned i = 0; i < width; i++) {
    if (owner_[offset + i] < 0) {
      return false;
    }
  }
  return true;
}

std::optional<uint32_t> RegisterBlock::read(uint32_t offset, unsigned width, AccessNote& note) {
  if (!covered(offset, width)) {
    return std::nullopt;
  }
  uint32_t result = 0;
  unsigned i = 0;
  while (i < width) {
    Register& reg = *registerAt(offset + i);
    if (note.name == nullptr) {
      note.name = reg.fullName.c_str();
    }
    uint32_t content = reg.live ? reg.live() : load(reg);
    // Here first is the starting byte within this register and count the bytes taken from it. With
    // 16-bit registers 0xBBAA at 0 and 0xDDCC at 2, a 2-byte read at 1 takes 0xBB, then 0xCC, and
    // returns 0xCCBB.
    unsigned first = offset + i - reg.layout.offset;
    unsigned count = std::min<unsigned>(width - i, reg.layout.width - first);
    uint32_t part = (content >> (8 * first)) & widthMask(count);
    result |= part << (8 * i);
    uint32_t readBits = widthMask(count) << (8 * first);
    // Only the bytes actually read are cleared, so a byte read of a wider register leaves the
    // flags in its other bytes pending.
    if ((reg.layout.clearOnRead & readBits) != 0) {
      store(reg, content & ~(reg.layout.clearOnRead & readBits));
    }
    i += count;
  }
  return result;
}

bool RegisterBlock::write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) {
  if (!covered(offset, width)) {
    return false;
  }
  unsigned i = 0;
  while (i < width) {
    Register& reg = *registerAt(offset + i);
    if (note.name == nullptr) {
      note.name = reg.fullName.c_str();
    }
    unsigned first = offset + i - reg.layout.offset;
    unsigned count = std::min<unsigned>(width - i, reg.layout.width - first);
    uint32_t byteMask = widthMask(count) << (8 * first);
    // Moves the bytes meant for this register to their place in it: 0x1234 written at offset 1
    // across two 16-bit registers gives 0x3400 for the first and 0x0012 for the second.
    uint32_t written = ((value >> (8 * i)) << (8 * first)) & byteMask;
    // This is the stored content even for a register with a computed value, so before and after
    // describe what writes left.
    uint32_t before = load(reg);
    // Write-one-to-clear bits are kept out of the stored mask, or a written zero would clear them.
    // With writeOneToClear 0x0F, the rest writable and content 0x35, writing 0x81 stores 0x85 and
    // then clears bit 0, leaving 0x84.
    uint32_t stored = reg.layout.writable & ~reg.layout.writeOneToClear & byteMask;
    uint32_t after = (before & ~stored) | (written & stored);
    after &= ~(written & reg.layout.writeOneToClear & byteMask);
    store(reg, after);
    // The effect runs after the store, so it sees the new content and can overwrite it, and it
    // runs even when nothing changed. In an access spanning registers it runs before the next one
    // is written.
    if (reg.effect) {
      reg.effect({before, after, written, byteMask});
    }
    i += count;
  }
  return true;
}

}  // namespace sim
