// Interfaces of the PPIs that other modules install and this module calls.
#pragma once

#include "pi/PiTypes.h"

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_STATUS(EFIAPI* GetVariable)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, const CHAR16* VariableName,
                                  const EFI_GUID* VariableGuid, uint32_t* Attributes, UINTN* DataSize, void* Data);
  void* NextVariableName;
};
static_assert(offsetof(EFI_PEI_READ_ONLY_VARIABLE2_PPI, GetVariable) == 0x00);

struct EFI_PEI_STALL_PPI {
  UINTN Resolution;
  EFI_STATUS(EFIAPI* Stall)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* This, UINTN Microseconds);
};
static_assert(offsetof(EFI_PEI_STALL_PPI, Stall) == 0x04);

// The PCD database service. The module only sets values: a pointer-type value and a
// boolean; the other operations keep their slots.
struct PCD_PPI {
  void* GetAndSetOperations[19];
  EFI_STATUS(EFIAPI* SetPointer)(UINTN TokenNumber, UINTN* SizeOfBuffer, void* Buffer);
  EFI_STATUS(EFIAPI* SetBoolean)(UINTN TokenNumber, BOOLEAN Value);
  void* ExtendedOperations[10];
};
static_assert(offsetof(PCD_PPI, SetPointer) == 0x4C);
static_assert(offsetof(PCD_PPI, SetBoolean) == 0x50);

// SMBus operations used by the module.
constexpr UINTN EfiSmbusReadByte = 4;
constexpr UINTN EfiSmbusReadBlock = 8;
constexpr UINTN EfiSmbusWriteBlock = 9;

struct EFI_PEI_SMBUS_PPI {
  // SlaveAddress carries the 7-bit device address in bits 6..0.
  EFI_STATUS(EFIAPI* Execute)(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_SMBUS_PPI* This, UINTN SlaveAddress,
                              UINTN Command, UINTN Operation, BOOLEAN PecCheck, UINTN* Length, void* Buffer);
  void* ArpDevice;
  void* GetArpMap;
  void* Notify;
};
static_assert(offsetof(EFI_PEI_SMBUS_PPI, Execute) == 0x00);

// Published by another module when the firmware volumes have been moved; only the
// volume displacement is read.
struct HANDOFF_INFO_PPI {
  uint8_t NotUsedHere[0x40];
  uint32_t VolumeDisplacement;
};
static_assert(offsetof(HANDOFF_INFO_PPI, VolumeDisplacement) == 0x40);

struct EFI_PEI_RESET_PPI {
  EFI_STATUS(EFIAPI* ResetSystem)(const EFI_PEI_SERVICES** PeiServices);
};
static_assert(sizeof(EFI_PEI_RESET_PPI) == 4);
