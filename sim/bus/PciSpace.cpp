/*
 * Sends a configuration access to the register block of the function it names. The window passes
 * its offset straight through as the configuration address, while the port pair builds that
 * address from the last value written to CONFIG_ADDRESS, so accesses to CONFIG_DATA need that
 * write first. Both end in PciSpace::read or write, which look the function up in one map, so a
 * change made through one mechanism is seen through the other.
 */
#include "bus/PciSpace.h"

namespace sim {

namespace {
const char* const kConfigAddressName = "CONFIG_ADDRESS";
const char* const kNoFunctionName = "(no function)";
const char* const kDataPortDisabledName = "CONFIG_DATA (CONFIG_ADDRESS disabled)";
}  // namespace

PciSpace::PciSpace() : window_(*this), ports_(*this) {}

void PciSpace::add(uint32_t bus, uint32_t device, uint32_t fn, RegisterBlock& config) {
  // The key is bus, device and function without the register bits: 0:24.1 gives 0xC1000 >> 12 =
  // 0xC1. The block is kept by pointer and must outlive its entry; a second add for the same
  // function replaces the first.
  functions_[pciAddress(bus, device, fn, 0) >> 12] = &config;
}

RegisterBlock* PciSpace::function(uint32_t bus, uint32_t device, uint32_t fn) {
  auto at = functions_.find(pciAddress(bus, device, fn, 0) >> 12);
  return at == functions_.end() ? nullptr : at->second;
}

std::optional<uint32_t> PciSpace::read(uint32_t address, unsigned width, AccessNote& note) {
  note.pci = address;
  auto at = functions_.find(address >> 12);
  if (at == functions_.end()) {
    note.name = kNoFunctionName;
    return widthMask(width);
  }
  return at->second->read(address & 0xFFF, width, note);
}

bool PciSpace::write(uint32_t address, unsigned width, uint32_t value, AccessNote& note) {
  note.pci = address;
  auto at = functions_.find(address >> 12);
  if (at == functions_.end()) {
    note.name = kNoFunctionName;
    return true;
  }
  return at->second->write(address & 0xFFF, width, value, note);
}

std::optional<uint32_t> PciSpace::Window::read(uint32_t offset, unsigned width, AccessNote& note) {
  return space.read(offset, width, note);
}

bool PciSpace::Window::write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) {
  return space.write(offset, width, value, note);
}

// The configuration register that an access to CONFIG_DATA at offset reaches.
std::optional<uint32_t> PciSpace::ConfigPorts::target(uint32_t offset, unsigned width) const {
  if (offset < 4 || (offset - 4) + width > 4) {
    return std::nullopt;
  }
  uint32_t bus = (configAddress >> 16) & 0xFF;
  uint32_t device = (configAddress >> 11) & 0x1F;
  uint32_t fn = (configAddress >> 8) & 0x7;
  // With CONFIG_ADDRESS 0x8000C110, a 2-byte access at offset 6 gives bus 0, device 24, function 1
  // and register 0x10 + 2 = 0x12, so address 0xC1012.
  return pciAddress(bus, device, fn, (configAddress & 0xFC) + (offset - 4));
}

std::optional<uint32_t> PciSpace::ConfigPorts::read(uint32_t offset, unsigned width, AccessNote& note) {
  // Only a byte access at exactly offset 1 goes to the reset control; without one, offsets 1 to 3
  // fall through to target, which rejects them.
  if (offset == 1 && width == 1 && resetControl != nullptr) {
    return resetControl->read(0, 1, note);
  }
  if (offset == 0) {
    if (width != 4) {
      return std::nullopt;
    }
    note.name = kConfigAddressName;
    return configAddress;
  }
  std::optional<uint32_t> reg = target(offset, width);
  if (!reg) {
    return std::nullopt;
  }
  if ((configAddress & 0x80000000u) == 0) {
    note.name = kDataPortDisabledName;
    return widthMask(width);
  }
  return space.read(*reg, width, note);
}

bool PciSpace::ConfigPorts::write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) {
  if (offset == 1 && width == 1 && resetControl != nullptr) {
    return resetControl->write(0, 1, value, note);
  }
  if (offset == 0) {
    if (width != 4) {
      return false;
    }
    note.name = kConfigAddressName;
    configAddress = value;
    return true;
  }
  std::optional<uint32_t> reg = target(offset, width);
  if (!reg) {
    return false;
  }
  if ((configAddress & 0x80000000u) == 0) {
    note.name = kDataPortDisabledName;
    // The write is dropped but counts as answered, just as the matching read answers all ones.
    return true;
  }
  return space.write(*reg, width, value, note);
}

}  // namespace sim
