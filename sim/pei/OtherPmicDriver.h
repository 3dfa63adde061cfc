// The PMIC driver of another module, whose table that module publishes in PMIC_OPS_HOB
// on boards with `pmic.ops_hob = "other"`: code that is not the module's, with ways of
// its own, reaching the board's PMIC through the I2C controller of bus 4 as any driver
// does, so that every access it makes is in the trace.
//
// Its ways, as the module must expect of another module's code:
// - it reports the power events as bits 3..0 of the PMIC's event register stand, flags
//   1, 2, 4 and 8, and clears them by writing those four bits back;
// - a write returns once its two bytes are queued in the controller's transmit FIFO,
//   while they are still going out on the wire (unless the board says it waits for
//   them), so a caller that cuts the power next must wait for the bus itself;
// - it takes no bus-4 semaphore, and fills only the register, power-event and clear
//   slots; the others are empty.
#pragma once

#include <cstdint>

#include "board/PmicBoard.h"
#include "pmic/PmicAccess.h"

namespace sim {

class Context;

class OtherPmicDriver {
 public:
  OtherPmicDriver(Context& context, PmicType type, bool writesWaitForTheWire);

  // The table as the other module publishes it.
  PMIC_OPS table() const;

  uint8_t readRegister(uint8_t reg);
  EFI_STATUS writeRegister(uint8_t reg, uint8_t value);
  EFI_STATUS getPowerEvents(uint32_t* flags);
  EFI_STATUS clearPowerEvents();

 private:
  // Places and switches on the controller when nothing has yet.
  void prepare();
  // Polls the status register until `done` holds of it, a bounded number of times.
  bool pollStatus(bool (*done)(uint32_t status));

  Context& context_;
  PmicType type_;
  uint8_t address_;
  uint8_t eventRegister_;
  bool writesWaitForTheWire_;
};

}  // namespace sim
