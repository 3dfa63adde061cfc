// PCI configuration space: one space of functions, reached through two mechanisms,
// the memory-mapped window and the CONFIG_ADDRESS/CONFIG_DATA port pair 0xCF8/0xCFC.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "bus/Decoder.h"
#include "bus/RegisterBlock.h"

namespace sim {

// The vendor identifier of every function of the simulated SoC.
constexpr uint16_t kSocVendorId = 0x5042;

constexpr uint32_t pciAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
  return (bus << 20) | (device << 15) | (function << 12) | reg;
}

class PciSpace {
 public:
  static constexpr uint32_t kWindowBase = 0xE0000000;
  static constexpr uint32_t kWindowSize = 0x04000000;  // buses 0..63
  static constexpr uint16_t kConfigAddressPort = 0xCF8;
  static constexpr uint16_t kConfigDataPort = 0xCFC;

  PciSpace();

  void add(uint32_t bus, uint32_t device, uint32_t function, RegisterBlock& config);
  RegisterBlock* function(uint32_t bus, uint32_t device, uint32_t function);
  // The function at this configuration address is no longer there: it reads all ones.
  void remove(uint32_t address) { functions_.erase(address >> 12); }

  // A function that is not present reads all ones and ignores writes, as a master
  // abort does; a present function answers only the registers its model declares.
  std::optional<uint32_t> read(uint32_t address, unsigned width, AccessNote& note);
  bool write(uint32_t address, unsigned width, uint32_t value, AccessNote& note);

  // The byte port 0xCF9 inside the CONFIG_ADDRESS dword belongs to the reset control.
  void setResetControl(Decoder& resetControl) { ports_.resetControl = &resetControl; }

  Decoder& window() { return window_; }
  Decoder& configPorts() { return ports_; }
  uint32_t configAddress() const { return ports_.configAddress; }

 private:
  struct Window : Decoder {
    PciSpace& space;
    explicit Window(PciSpace& s) : space(s) {}
    std::optional<uint32_t> read(uint32_t offset, unsigned width, AccessNote& note) override;
    bool write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) override;
  };
  // Ports 0xCF8..0xCFF. CONFIG_ADDRESS: bit 31 enable, bus 23..16, device 15..11,
  // function 10..8, dword register 7..2; bits 30..24 are ignored.
  struct ConfigPorts : Decoder {
    PciSpace& space;
    uint32_t configAddress = 0;
    Decoder* resetControl = nullptr;
    explicit ConfigPorts(PciSpace& s) : space(s) {}
    std::optional<uint32_t> read(uint32_t offset, unsigned width, AccessNote& note) override;
    bool write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) override;
    std::optional<uint32_t> target(uint32_t offset, unsigned width) const;
  };

  std::map<uint32_t, RegisterBlock*> functions_;  // by address >> 12
  Window window_;
  ConfigPorts ports_;
};

}  // namespace sim
