// ENGINE_UMA_PPI: through it the memory initialization negotiates the memory region
// that the SoC's engine device (PCI 0:26.0) needs, the UMA. Also the configuration
// accesses through ports 0xCF8/0xCFC that it and the post-memory hook use.
#pragma once

#include "pi/PiTypes.h"

struct ENGINE_UMA_PPI {
  uint32_t(EFIAPI* GetUmaSize)();
  EFI_STATUS(EFIAPI* SendUmaInitDone)(const EFI_PEI_SERVICES** PeiServices, void* Reserved, uint8_t InitStatus,
                                      uint32_t UmaBaseMb, uint32_t UmaSizeMb);
  EFI_STATUS(EFIAPI* PerformEngineAction)(const EFI_PEI_SERVICES** PeiServices, uint8_t Action);
};
static_assert(sizeof(ENGINE_UMA_PPI) == 12);

extern const EFI_PEI_PPI_DESCRIPTOR gEngineUmaPpiDescriptor;

uint32_t EFIAPI GetUmaSize();
EFI_STATUS EFIAPI SendUmaInitDone(const EFI_PEI_SERVICES** PeiServices, void* Reserved, uint8_t InitStatus,
                                  uint32_t UmaBaseMb, uint32_t UmaSizeMb);
EFI_STATUS EFIAPI PerformEngineAction(const EFI_PEI_SERVICES** PeiServices, uint8_t Action);

// A configuration register named as for PciAddress, reached through CONFIG_ADDRESS
// and CONFIG_DATA with interrupts masked; the previous CONFIG_ADDRESS and interrupt
// state are restored. Registers 0x00..0xFC only.
uint32_t LegacyPciRead32(uint32_t Address);
uint32_t LegacyPciWrite32(uint32_t Address, uint32_t Value);
uint32_t LegacyPciOr32(uint32_t Address, uint32_t OrData);
