// Configuration accesses through CONFIG_ADDRESS (0xCF8) and CONFIG_DATA (0xCFC).

#include "EngineUma.h"
#include "hw/RegisterAccess.h"
#include "regs/ConfigPorts.h"
#include "regs/Field.h"

namespace {

// Bus, device and function of a PciAddress.
constexpr REGISTER_FIELD<uint32_t> kPciAddressBusDeviceFunction{12, 16};

// Bus, device and function move from bits 27..12 of the address to bits 23..8;
// the dword register stays in bits 7..2. Register bits 11..8 are dropped.
constexpr uint32_t ConfigAddress(uint32_t Address) {
  return CONFIG_ADDRESS_BUS_DEVICE_FUNCTION.Place(kPciAddressBusDeviceFunction.Get(Address)) |
         (Address & CONFIG_ADDRESS_REGISTER.Mask) | CONFIG_ADDRESS_ENABLE.Mask;
}

enum class ConfigAccess { Read, Write, Or };

// The port pair is shared with whoever was using it when an interrupt came: the
// previous CONFIG_ADDRESS goes back, and the interrupt flag as it was.
uint32_t Access(ConfigAccess Kind, uint32_t Address, uint32_t Value) {
  bool InterruptsWereEnabled = SaveAndDisableInterrupts();
  uint32_t Previous = IoRead32(CONFIG_ADDRESS);
  IoWrite32(CONFIG_ADDRESS, ConfigAddress(Address));
  uint32_t Result;
  switch (Kind) {
    case ConfigAccess::Read: Result = IoRead32(CONFIG_DATA); break;
    case ConfigAccess::Write: Result = IoWrite32(CONFIG_DATA, Value); break;
    case ConfigAccess::Or:
    default: Result = IoWrite32(CONFIG_DATA, IoRead32(CONFIG_DATA) | Value); break;
  }
  IoWrite32(CONFIG_ADDRESS, Previous);
  RestoreInterrupts(InterruptsWereEnabled);
  return Result;
}

}  // namespace

uint32_t LegacyPciRead32(uint32_t Address) { return Access(ConfigAccess::Read, Address, 0); }
uint32_t LegacyPciWrite32(uint32_t Address, uint32_t Value) { return Access(ConfigAccess::Write, Address, Value); }
uint32_t LegacyPciOr32(uint32_t Address, uint32_t OrData) { return Access(ConfigAccess::Or, Address, OrData); }
