// Configuration accesses through CONFIG_ADDRESS (0xCF8) and CONFIG_DATA (0xCFC).

#include "EngineUma.h"
#include "hw/RegisterAccess.h"

namespace {

constexpr uint16_t kConfigAddress = 0xCF8;
constexpr uint16_t kConfigData = 0xCFC;
constexpr uint32_t kConfigEnable = 0x80000000;

// Bus, device and function move from bits 27..12 of the address to bits 23..8;
// the dword register stays in bits 7..2. Register bits 11..8 are dropped.
constexpr uint32_t ConfigAddress(uint32_t Address) {
  return ((Address >> 4) & 0x00FFFF00) | (Address & 0xFC) | kConfigEnable;
}

enum class ConfigAccess { Read, Write, Or };

// The port pair is shared with whoever was using it when an interrupt came: the
// previous CONFIG_ADDRESS goes back, and the interrupt flag as it was.
uint32_t Access(ConfigAccess Kind, uint32_t Address, uint32_t Value) {
  bool InterruptsWereEnabled = SaveAndDisableInterrupts();
  uint32_t Previous = IoRead32(kConfigAddress);
  IoWrite32(kConfigAddress, ConfigAddress(Address));
  uint32_t Result;
  switch (Kind) {
    case ConfigAccess::Read:
      Result = IoRead32(kConfigData);
      break;
    case ConfigAccess::Write:
      Result = IoWrite32(kConfigData, Value);
      break;
    case ConfigAccess::Or:
    default:
      Result = IoWrite32(kConfigData, IoRead32(kConfigData) | Value);
      break;
  }
  IoWrite32(kConfigAddress, Previous);
  RestoreInterrupts(InterruptsWereEnabled);
  return Result;
}

}  // namespace

uint32_t LegacyPciRead32(uint32_t Address) { return Access(ConfigAccess::Read, Address, 0); }
uint32_t LegacyPciWrite32(uint32_t Address, uint32_t Value) { return Access(ConfigAccess::Write, Address, Value); }
uint32_t LegacyPciOr32(uint32_t Address, uint32_t OrData) { return Access(ConfigAccess::Or, Address, OrData); }
