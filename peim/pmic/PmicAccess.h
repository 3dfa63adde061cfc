// Register access shared by the PMIC types: the byte read that yields 0xFF on a
// failed transfer, the register-setting tables and the one walker that applies them.
#pragma once

#include "Pmic.h"

// How an entry combines its value with the register's current content (cur).
constexpr uint32_t kPmicSetField = 0;   // (cur & ~Mask) | (Mask & Value)
constexpr uint32_t kPmicKeepOnly = 1;   // cur & (Mask & Value)
constexpr uint32_t kPmicSetBits = 2;    // cur | (Mask & Value)
constexpr uint32_t kPmicClearBits = 3;  // cur & ~Mask

struct PMIC_REGISTER_SETTING {
  uint8_t Register;
  uint32_t Operation;
  uint8_t Mask;  // 0: the entry is skipped
  uint8_t Value;
};

// How a type reaches its registers when it applies a table. Types whose accesses
// share bus 4 under the semaphore hold it for the whole table and read every
// entry's register first, even one that is then skipped.
struct PMIC_TABLE_ACCESS {
  uint8_t Address;
  bool HoldsBusSemaphore;
};

template <uint32_t Count>
constexpr uint32_t EntryCount(const PMIC_REGISTER_SETTING (&)[Count]) {
  return Count;
}

// A register of the device at Address on bus 4; 0xFF when the transfer fails.
uint8_t ReadPmicByte(uint8_t Address, uint8_t Register);
EFI_STATUS WritePmicByte(uint8_t Address, uint8_t Register, uint8_t Value);

// A register read and write that hold the bus semaphore around the transfer; the
// semaphore's own result is not examined, the access happens in any case.
uint8_t ReadPmicByteShared(uint8_t Address, uint8_t Register);
EFI_STATUS WritePmicByteShared(uint8_t Address, uint8_t Register, uint8_t Value);

// Applies Count entries in order. Always EFI_SUCCESS: write failures are not examined.
EFI_STATUS ApplyRegisterTable(const PMIC_TABLE_ACCESS* Access, const PMIC_REGISTER_SETTING* Table, uint32_t Count);

// True when any bit of Field is set in Value.
inline bool IsSet(uint8_t Value, uint8_t Field) { return (Value & Field) != 0; }

// Types 5 and 6 keep two event groups in one register, read under the semaphore.
// Power events, bits 2..0: bit 1 reports 4, bit 2 reports 2, bit 0 reports 1. Other
// events, bits 7..5: bit 7 reports 4, bit 6 reports 0x10, bit 5 reports 8. A null
// pointer is refused before the register is read.
EFI_STATUS ReportPowerEvents(uint8_t Address, uint8_t Register, uint32_t* Flags);
EFI_STATUS ReportOtherEvents(uint8_t Address, uint8_t Register, uint32_t* Flags);

// Writes Value until the register reads it back in the bits of Mask, at most 21
// times; the shared form holds the semaphore around each access. True when it did.
bool WriteUntilReadBack(uint8_t Address, uint8_t Register, uint8_t Value, uint8_t Mask, bool Shared);

// The selection list entries, defined with their types.
extern const PMIC_OPS gPmicType1Ops;
extern const PMIC_OPS gPmicType5Ops;
extern const PMIC_OPS gPmicType6Ops;
