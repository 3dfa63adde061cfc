// Power-management, legacy-block and chipset register setup of the early-init hook,
// and CHIPSET_CONFIG_PPI, through which other modules learn the chipset's fixed
// register blocks.
#pragma once

#include "SetupConfig.h"

#pragma pack(push, 1)
// With packing at 1, the three reserved bytes are what put HpetBase at offset 4 and keep it
// aligned.
struct CHIPSET_TIMER_BLOCK {
  uint8_t HpetEnable;
  uint8_t Reserved01[3];
  uint32_t HpetBase;
};

// Other modules read this table by offset, so a field may not move or change width; packing is off
// for no member, and the reserved fields hold the gaps open.
struct CHIPSET_CONFIG_PPI {
  uint8_t Revision;  // 1
  uint8_t Reserved01;
  uint8_t Reserved02[2];
  uint32_t SpiBase;
  uint32_t PmcBase;
  uint32_t Reserved0C;
  uint32_t PadConfigBase;
  uint32_t LegacyBase;
  uint32_t BlockFed05000;
  uint32_t BlockFed1C000;
  uint32_t BlockFef00000;
  // Two 16-bit bases share one dword, at 0x24 and 0x26, which puts Timer at 0x28.
  uint16_t AcpiIoBase;
  uint16_t SecondIoBase;
  // Points outside the table, so the block must live as long as the installed PPI.
  CHIPSET_TIMER_BLOCK* Timer;
  uint8_t* EnabledFlag;  // a one-byte block that holds 1
  uint8_t Reserved30;
  uint8_t SetupOption31;  // "Setup" byte 0x1DA
  uint8_t Reserved32[2];
};
#pragma pack(pop)

static_assert(sizeof(CHIPSET_TIMER_BLOCK) == 8);
// Holds only with 4-byte pointers: 0x28 + 4 + 4 + 4 = 0x34.
static_assert(sizeof(CHIPSET_CONFIG_PPI) == 0x34);
static_assert(offsetof(CHIPSET_CONFIG_PPI, SpiBase) == 0x04);
static_assert(offsetof(CHIPSET_CONFIG_PPI, PadConfigBase) == 0x10);
static_assert(offsetof(CHIPSET_CONFIG_PPI, AcpiIoBase) == 0x24);
static_assert(offsetof(CHIPSET_CONFIG_PPI, Timer) == 0x28);
static_assert(offsetof(CHIPSET_CONFIG_PPI, EnabledFlag) == 0x2C);
static_assert(offsetof(CHIPSET_CONFIG_PPI, SetupOption31) == 0x31);

void InitPmLegacyBlocks(const EFI_PEI_SERVICES** PeiServices, const SETUP_CONFIG* Setup);
void InstallChipsetConfigPpi(const EFI_PEI_SERVICES** PeiServices, const SETUP_CONFIG* Setup);
void ProgramChipsetRegisters(const SETUP_CONFIG* Setup);
void ProgramPmAndLegacyRegisters(const EFI_PEI_SERVICES** PeiServices, const SETUP_CONFIG* Setup);
void RecordAndClearWakeStatus();
