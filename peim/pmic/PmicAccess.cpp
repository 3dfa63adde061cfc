// PMIC register access over I2C bus 4, and the register-table walker.

#include "pmic/PmicAccess.h"

#include "Delay.h"
#include "I2c.h"
#include "Sideband.h"
#include "regs/Host.h"
#include "regs/MessageBus.h"
#include "regs/Pmic5.h"
#include "regs/Pmic6.h"

uint8_t ReadPmicByte(uint8_t Address, uint8_t Register) {
  uint8_t Value = 0;
  if (EFI_ERROR(I2cReadByte(kPmicI2cBus, Address, Register, &Value))) {
    return 0xFF;
  }
  return Value;
}

EFI_STATUS WritePmicByte(uint8_t Address, uint8_t Register, uint8_t Value) {
  return I2cWriteByte(kPmicI2cBus, Address, Register, &Value);
}

uint8_t ReadPmicByteShared(uint8_t Address, uint8_t Register) {
  AcquirePmicBus();
  uint8_t Value = ReadPmicByte(Address, Register);
  ReleasePmicBus();
  return Value;
}

// A write returns once its bytes are queued: the semaphore goes back only once they
// are on the wire and the STOP is sent, or the other master would drive the bus in
// the middle of them. A write that queued nothing has nothing to wait for.
EFI_STATUS WritePmicByteShared(uint8_t Address, uint8_t Register, uint8_t Value) {
  AcquirePmicBus();
  EFI_STATUS Status = WritePmicByte(Address, Register, Value);
  if (!EFI_ERROR(Status)) {
    I2cWaitForIdle(kPmicI2cBus);
  }
  ReleasePmicBus();
  return Status;
}

// The event register has one layout on types 5 and 6; the fields of type 5 name it.
static_assert(PMIC5_EVENTS_POWER_0.Mask == PMIC6_EVENTS_POWER_0.Mask &&
              PMIC5_EVENTS_POWER_1.Mask == PMIC6_EVENTS_POWER_1.Mask &&
              PMIC5_EVENTS_POWER_2.Mask == PMIC6_EVENTS_POWER_2.Mask);
static_assert(PMIC5_EVENTS_OTHER_5.Mask == PMIC6_EVENTS_OTHER_5.Mask &&
              PMIC5_EVENTS_OTHER_6.Mask == PMIC6_EVENTS_OTHER_6.Mask &&
              PMIC5_EVENTS_OTHER_7.Mask == PMIC6_EVENTS_OTHER_7.Mask);

EFI_STATUS ReportPowerEvents(uint8_t Address, uint8_t Register, uint32_t* Flags) {
  if (Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t Events = ReadPmicByteShared(Address, Register);
  *Flags = (IsSet(Events, PMIC5_EVENTS_POWER_1.Mask) ? kPmicFlag4 : 0) |
           (IsSet(Events, PMIC5_EVENTS_POWER_2.Mask) ? kPmicFlag2 : 0) |
           (IsSet(Events, PMIC5_EVENTS_POWER_0.Mask) ? kPmicFlag1 : 0);
  return EFI_SUCCESS;
}

EFI_STATUS ReportOtherEvents(uint8_t Address, uint8_t Register, uint32_t* Flags) {
  if (Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t Events = ReadPmicByteShared(Address, Register);
  *Flags = (IsSet(Events, PMIC5_EVENTS_OTHER_7.Mask) ? 0x4u : 0u) |
           (IsSet(Events, PMIC5_EVENTS_OTHER_6.Mask) ? 0x10u : 0u) |
           (IsSet(Events, PMIC5_EVENTS_OTHER_5.Mask) ? 0x8u : 0u);
  return EFI_SUCCESS;
}

bool WriteUntilReadBack(uint8_t Address, uint8_t Register, uint8_t Value, uint8_t Mask, bool Shared) {
  constexpr uint32_t kAttempts = 21;  // one and up to 20 retries
  for (uint32_t Attempt = 0; Attempt < kAttempts; Attempt++) {
    if (Shared) {
      WritePmicByteShared(Address, Register, Value);
    } else {
      WritePmicByte(Address, Register, Value);
    }
    uint8_t ReadBack = Shared ? ReadPmicByteShared(Address, Register) : ReadPmicByte(Address, Register);
    if ((ReadBack & Mask) == Value) {
      return true;
    }
  }
  return false;
}

namespace {

// The new content for an entry, or false for an operation code no table may use.
bool Combine(const PMIC_REGISTER_SETTING& Entry, uint8_t Current, uint8_t* New) {
  uint8_t Bits = Entry.Mask & Entry.Value;
  switch (Entry.Operation) {
    case kPmicSetField: *New = static_cast<uint8_t>((Current & ~Entry.Mask) | Bits); return true;
    case kPmicKeepOnly: *New = Current & Bits; return true;
    case kPmicSetBits: *New = Current | Bits; return true;
    case kPmicClearBits: *New = Current & static_cast<uint8_t>(~Entry.Mask); return true;
  }
  return false;
}

bool IsSkipped(const PMIC_REGISTER_SETTING& Entry) {
  uint8_t Unused;
  return Entry.Mask == 0 || !Combine(Entry, 0, &Unused);
}

}  // namespace

// Every entry is a read, then a write of the combined content, even when it equals
// what was read; a register that cannot be read combines with 0xFF.
EFI_STATUS ApplyRegisterTable(const PMIC_TABLE_ACCESS* Access, const PMIC_REGISTER_SETTING* Table, uint32_t Count) {
  if (Access->HoldsBusSemaphore) {
    AcquirePmicBus();
  }
  bool WriteQueued = false;
  for (uint32_t Index = 0; Index < Count; Index++) {
    const PMIC_REGISTER_SETTING& Entry = Table[Index];
    if (!Access->HoldsBusSemaphore && IsSkipped(Entry)) {
      continue;
    }
    uint8_t Current = ReadPmicByte(Access->Address, Entry.Register);
    uint8_t New;
    if (Entry.Mask == 0 || !Combine(Entry, Current, &New)) {
      continue;
    }
    WriteQueued = !EFI_ERROR(WritePmicByte(Access->Address, Entry.Register, New));
  }
  if (Access->HoldsBusSemaphore) {
    // As for a single write: the last one is on the wire before the semaphore goes back.
    if (WriteQueued) {
      I2cWaitForIdle(kPmicI2cBus);
    }
    ReleasePmicBus();
  }
  return EFI_SUCCESS;
}

namespace {

// SB04_SEMAPHORE arbitrates bus 4 with the other master inside the SoC: REQUEST asks
// for the bus, OWNED reads 1 while the host holds it.
constexpr uint32_t kSemaphoreWaits = 300;
constexpr uint32_t kSemaphoreWaitMicroseconds = 10;

uint32_t ReadSemaphore() {
  return SidebandRead32(HOST_SIDEBAND_CONTROL_OPCODE_REGISTER_READ, SB04_PORT, SB04_SEMAPHORE,
                        HOST_SIDEBAND_CONTROL_ALL_BYTES);
}

}  // namespace

// Requests the bus and waits about 3 ms for the grant. Without it the semaphore is
// given back and EFI_NO_RESPONSE returned; callers go ahead with their access anyway.
EFI_STATUS AcquirePmicBus() {
  uint32_t Semaphore = ReadSemaphore();
  SidebandWrite32(HOST_SIDEBAND_CONTROL_OPCODE_REGISTER_WRITE, SB04_PORT, SB04_SEMAPHORE,
                  HOST_SIDEBAND_CONTROL_ALL_BYTES, Semaphore | SB04_SEMAPHORE_REQUEST.Mask);
  for (uint32_t Wait = 1; Wait <= kSemaphoreWaits; Wait++) {
    DelayMicroseconds(kSemaphoreWaitMicroseconds);
    if (Wait == kSemaphoreWaits) {
      break;
    }
    if ((ReadSemaphore() & SB04_SEMAPHORE_OWNED.Mask) != 0) {
      return EFI_SUCCESS;
    }
  }
  ReleasePmicBus();
  ReadSemaphore();
  return EFI_NO_RESPONSE;
}

void ReleasePmicBus() {
  SidebandAndThenOr32(HOST_SIDEBAND_CONTROL_OPCODE_REGISTER_READ, HOST_SIDEBAND_CONTROL_OPCODE_REGISTER_WRITE,
                      SB04_PORT, SB04_SEMAPHORE, HOST_SIDEBAND_CONTROL_ALL_BYTES, ~SB04_SEMAPHORE_OWNED.Mask, 0);
}
