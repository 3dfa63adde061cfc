// PMIC services: the operation table of the fitted PMIC type, its selection, the
// register access shared by the types, and the charging gate.
#pragma once

#include "pi/PiTypes.h"

constexpr uint8_t kPmicI2cBus = 4;

constexpr uint32_t kPmicType1 = 1;
constexpr uint32_t kPmicType5 = 5;
constexpr uint32_t kPmicType6 = 6;
constexpr uint32_t kPmicTypeNone = 0xFE;  // the fallback: no known PMIC answers

// Event and status flags reported through the u32 outputs of the table.
constexpr uint32_t kPmicFlag1 = 0x1;
constexpr uint32_t kPmicFlag2 = 0x2;
constexpr uint32_t kPmicFlag4 = 0x4;

// The per-type operation table. Its layout is a format: a table can also arrive from
// another module through PMIC_OPS_HOB, so every offset is fixed. An empty slot is null.
struct PMIC_OPS {
  uint8_t I2cBus;
  uint8_t SecondaryAddress;
  uint8_t PrimaryAddress;
  uint8_t Reserved;
  uint32_t PmicType;
  uint8_t(EFIAPI* ReadRegister)(uint8_t Register);
  EFI_STATUS(EFIAPI* WriteRegister)(uint8_t Register, uint8_t Value);
  uint8_t(EFIAPI* ReadSecondaryRegister)(uint8_t Register);
  EFI_STATUS(EFIAPI* WriteSecondaryRegister)(uint8_t Register, uint8_t Value);
  uint8_t(EFIAPI* Probe)();
  EFI_STATUS(EFIAPI* GetIdentity)(uint8_t* Identity, uint8_t* Revision);
  EFI_STATUS(EFIAPI* ApplyRegisterSetA)();
  // Called with the platform record under construction, which it does not use.
  EFI_STATUS(EFIAPI* ConfigureGpios)(void* Record);
  EFI_STATUS(EFIAPI* ApplyRegisterSetB)();
  EFI_STATUS(EFIAPI* ApplyRegisterSetC)();
  EFI_STATUS(EFIAPI* ApplyBoardSettings)();
  EFI_STATUS(EFIAPI* GetPowerEvents)(uint32_t* Flags);
  EFI_STATUS(EFIAPI* GetOtherEvents)(uint32_t* Flags);
  EFI_STATUS(EFIAPI* GetStatusFlags)(uint32_t* Flags);
  uint8_t(EFIAPI* TestStatusA)();
  uint8_t(EFIAPI* TestStatusB)();
  uint8_t(EFIAPI* TestStatusC)();
  EFI_STATUS(EFIAPI* ClearOtherEvents)();
  EFI_STATUS(EFIAPI* ClearPowerEvents)();
  uint16_t(EFIAPI* GetBatteryVoltage)();
  uint8_t(EFIAPI* TestStatusD)();
  EFI_STATUS(EFIAPI* SaveSetting)(uint8_t* Saved);
  EFI_STATUS(EFIAPI* RestoreSetting)(uint8_t Saved);
  uint8_t(EFIAPI* GetBatteryCapacity)();
  EFI_STATUS(EFIAPI* PreMemorySetup)();
};
static_assert(sizeof(PMIC_OPS) == 108);
static_assert(offsetof(PMIC_OPS, PmicType) == 0x04);
static_assert(offsetof(PMIC_OPS, ReadRegister) == 0x08);
static_assert(offsetof(PMIC_OPS, WriteRegister) == 0x0C);
static_assert(offsetof(PMIC_OPS, ReadSecondaryRegister) == 0x10);
static_assert(offsetof(PMIC_OPS, WriteSecondaryRegister) == 0x14);
static_assert(offsetof(PMIC_OPS, Probe) == 0x18);
static_assert(offsetof(PMIC_OPS, GetIdentity) == 0x1C);
static_assert(offsetof(PMIC_OPS, ApplyRegisterSetA) == 0x20);
static_assert(offsetof(PMIC_OPS, ConfigureGpios) == 0x24);
static_assert(offsetof(PMIC_OPS, ApplyRegisterSetB) == 0x28);
static_assert(offsetof(PMIC_OPS, ApplyRegisterSetC) == 0x2C);
static_assert(offsetof(PMIC_OPS, ApplyBoardSettings) == 0x30);
static_assert(offsetof(PMIC_OPS, GetPowerEvents) == 0x34);
static_assert(offsetof(PMIC_OPS, GetOtherEvents) == 0x38);
static_assert(offsetof(PMIC_OPS, GetStatusFlags) == 0x3C);
static_assert(offsetof(PMIC_OPS, TestStatusA) == 0x40);
static_assert(offsetof(PMIC_OPS, TestStatusB) == 0x44);
static_assert(offsetof(PMIC_OPS, TestStatusC) == 0x48);
static_assert(offsetof(PMIC_OPS, ClearOtherEvents) == 0x4C);
static_assert(offsetof(PMIC_OPS, ClearPowerEvents) == 0x50);
static_assert(offsetof(PMIC_OPS, GetBatteryVoltage) == 0x54);
static_assert(offsetof(PMIC_OPS, TestStatusD) == 0x58);
static_assert(offsetof(PMIC_OPS, SaveSetting) == 0x5C);
static_assert(offsetof(PMIC_OPS, RestoreSetting) == 0x60);
static_assert(offsetof(PMIC_OPS, GetBatteryCapacity) == 0x64);
static_assert(offsetof(PMIC_OPS, PreMemorySetup) == 0x68);

// The table to use: the one another module published in PMIC_OPS_HOB, else the first
// type whose probe answers, else the fallback. Never null; never remembered.
const PMIC_OPS* GetPmicOps();

// Single slots of the selected table, with the value each returns for an empty slot.
uint8_t PmicReadRegister(uint8_t Register);                        // 0xFF
uint32_t PmicWriteRegister(uint8_t Register, uint8_t Value);       // 0xFF
EFI_STATUS PmicGetIdentity(uint8_t* Identity, uint8_t* Revision);  // EFI_UNSUPPORTED
uint16_t PmicGetBatteryVoltage();                                  // 0xFF
EFI_STATUS PmicPreMemorySetup();                                   // EFI_UNSUPPORTED

// The hardware semaphore through which I2C bus 4 is shared with another master.
EFI_STATUS AcquirePmicBus();
void ReleasePmicBus();

// The charging gate: a type-5 PMIC's charging-source detection, and the separate
// charger of the other boards.
uint8_t DetectChargingSource(const EFI_PEI_SERVICES** PeiServices);
EFI_STATUS ProgramExternalCharger();
