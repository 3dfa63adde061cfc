/*
 * Drives a PMIC over I2C by programming the bus controller through simulated memory-mapped
 * accesses. table() hands out plain functions; each notes its call and finds the driver object
 * again through PeiFoundation. readRegister and writeRegister first call prepare, which places and
 * enables the controller if needed, then queue their commands and leave the waiting to pollStatus.
 * The power-event calls are a read and a write of one event register, chosen together with the
 * device address by the PMIC type.
 */
#include "pei/OtherPmicDriver.h"

#include "base/Outcome.h"
#include "bus/PciSpace.h"
#include "context/Context.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedValues.h"

namespace sim {

namespace {

// The other module's own names for what it uses of the SoC's I2C controller of bus 4,
// PCI function 0:24.5: its configuration space through the memory-mapped window, and
// the register block behind BAR0.
constexpr uint32_t kConfigSpace = PciSpace::kWindowBase | (24u << 15) | (5u << 12);
constexpr uint32_t kConfigCommand = 0x04;
constexpr uint32_t kConfigBar0 = 0x10;
constexpr uint16_t kCommandMemoryAndMaster = 0x0006;
constexpr uint32_t kBar0Address = 0xFFFFF000;
constexpr uint32_t kHomeBar0 = 0xFE950000;  // where the firmware places bus 4's block

constexpr uint32_t kControl = 0x00;
constexpr uint32_t kControlFastMaster = 0x65;  // master, 400 kHz, restarts, slave off
constexpr uint32_t kTarget = 0x04;
constexpr uint32_t kDataCommand = 0x10;
constexpr uint32_t kCommandRead = 1u << 8;
constexpr uint32_t kCommandStop = 1u << 9;
constexpr uint32_t kCommandRestart = 1u << 10;
constexpr uint32_t kRawInterruptStatus = 0x34;
constexpr uint32_t kRawTransmitAbort = 1u << 6;
constexpr uint32_t kClearTransmitAbort = 0x54;
constexpr uint32_t kEnable = 0x6C;
constexpr uint32_t kStatus = 0x70;
constexpr uint32_t kStatusTransmitEmpty = 1u << 2;
constexpr uint32_t kStatusReceiveNotEmpty = 1u << 3;
constexpr uint32_t kStatusMasterActivity = 1u << 5;
constexpr uint32_t kEnableStatus = 0x9C;

// It polls every 10 us, for at most 100 ms.
constexpr uint64_t kPollIntervalNs = 10'000;
constexpr uint32_t kPollLimit = 10000;

constexpr uint8_t kPowerEventBits = 0x0F;  // flags 1, 2, 4 and 8 as they stand

// Each operation the module calls is noted in the trace by its slot's name.
OtherPmicDriver& driver(const char* operation) {
  // Noted before the lookup, so the call is in the trace even if pmicDriver() throws.
  Context::current().note(Space::Service, operation, "the PMIC driver of another module");
  return PeiFoundation::current().others().pmicDriver();
}

uint8_t EFIAPI ReadRegister(uint8_t reg) { return driver("ReadRegister").readRegister(reg); }
EFI_STATUS EFIAPI WriteRegister(uint8_t reg, uint8_t value) {
  return driver("WriteRegister").writeRegister(reg, value);
}
EFI_STATUS EFIAPI GetPowerEvents(uint32_t* flags) { return driver("GetPowerEvents").getPowerEvents(flags); }
EFI_STATUS EFIAPI ClearPowerEvents() { return driver("ClearPowerEvents").clearPowerEvents(); }

// Reads BAR0 anew at each use, so the driver follows the block wherever it was placed. The mask
// drops the low 12 bits, which removes the flag bits of the register and leaves 0xFE950000
// unchanged.
uint32_t controllerBase(Context& context) { return context.mmioRead(kConfigSpace + kConfigBar0, 4) & kBar0Address; }

}  // namespace

OtherPmicDriver::OtherPmicDriver(Context& context, PmicType type, bool writesWaitForTheWire)
    : context_(context), type_(type), writesWaitForTheWire_(writesWaitForTheWire) {
  // The event register of each PMIC at its primary address.
  switch (type) {
    case PmicType::None: throw BenchError("board: the other module's PMIC driver needs a PMIC on bus 4 (pmic.type)");
    case PmicType::Type1: address_ = 0x6E, eventRegister_ = 0x22; break;
    case PmicType::Type5: address_ = 0x34, eventRegister_ = 0x02; break;
    case PmicType::Type6: address_ = 0x5E, eventRegister_ = 0x12; break;
  }
}

// The secondary address repeats the primary one: this driver knows a single address for each type.
PMIC_OPS OtherPmicDriver::table() const {
  PMIC_OPS ops{};
  ops.I2cBus = 4;
  ops.SecondaryAddress = address_;
  ops.PrimaryAddress = address_;
  ops.PmicType = static_cast<uint32_t>(type_);
  ops.ReadRegister = ReadRegister;
  ops.WriteRegister = WriteRegister;
  ops.GetPowerEvents = GetPowerEvents;
  ops.ClearPowerEvents = ClearPowerEvents;
  return ops;
}

void OtherPmicDriver::prepare() {
  // Only a controller with memory decoding and bus mastering both off is placed; one that has
  // either on keeps the BAR it has. BAR0 is written before the command register, because the block
  // starts to answer at that address once decoding is on.
  if ((context_.mmioRead(kConfigSpace + kConfigCommand, 2) & kCommandMemoryAndMaster) == 0) {
    context_.mmioWrite(kConfigSpace + kConfigBar0, 4, kHomeBar0);
    context_.mmioWrite(kConfigSpace + kConfigCommand, 2, kCommandMemoryAndMaster);
  }
  uint32_t base = controllerBase(context_);
  // A controller that is already enabled keeps its set-up. Otherwise the control register is
  // written while the controller is still off, and the enable comes after it.
  if ((context_.mmioRead(base + kEnableStatus, 4) & 1) != 0) {
    return;
  }
  context_.mmioWrite(base + kControl, 4, kControlFastMaster);
  context_.mmioWrite(base + kEnable, 4, 1);
  for (uint32_t poll = 0; poll < kPollLimit && (context_.mmioRead(base + kEnableStatus, 4) & 1) == 0; poll++) {
    context_.spend(kPollIntervalNs);
  }
}

bool OtherPmicDriver::pollStatus(bool (*done)(uint32_t status)) {
  uint32_t base = controllerBase(context_);
  for (uint32_t poll = 0; poll < kPollLimit; poll++) {
    // The abort is looked at first, since after a refused address no data arrives and the status
    // would only time out. Reading the clear register resets the abort, so that it does not fail
    // the next transfer too.
    if ((context_.mmioRead(base + kRawInterruptStatus, 4) & kRawTransmitAbort) != 0) {
      context_.mmioRead(base + kClearTransmitAbort, 4);
      return false;
    }
    if (done(context_.mmioRead(base + kStatus, 4))) {
      return true;
    }
    context_.spend(kPollIntervalNs);
  }
  return false;
}

//   read:  [S][addr+W][reg][Sr][addr+R][data][P]
uint8_t OtherPmicDriver::readRegister(uint8_t reg) {
  prepare();
  uint32_t base = controllerBase(context_);
  context_.mmioWrite(base + kTarget, 4, address_);
  // The first entry sends the register number. The second, 0x700, asks for one byte with a
  // repeated start before it and a stop after it.
  context_.mmioWrite(base + kDataCommand, 4, reg);
  context_.mmioWrite(base + kDataCommand, 4, kCommandRestart | kCommandStop | kCommandRead);
  // A refused or timed-out read gives 0xFF, as the function has no status to return.
  if (!pollStatus([](uint32_t status) { return (status & kStatusReceiveNotEmpty) != 0; })) {
    return 0xFF;
  }
  return static_cast<uint8_t>(context_.mmioRead(base + kDataCommand, 4));
}

//   write: [S][addr+W][reg][data][P]
EFI_STATUS OtherPmicDriver::writeRegister(uint8_t reg, uint8_t value) {
  prepare();
  uint32_t base = controllerBase(context_);
  context_.mmioWrite(base + kTarget, 4, address_);
  context_.mmioWrite(base + kDataCommand, 4, reg);
  context_.mmioWrite(base + kDataCommand, 4, kCommandStop | value);
  // An empty FIFO is not enough, since the last byte may still be shifting out: status 0x24
  // (empty, master active) keeps polling and 0x04 ends it.
  if (writesWaitForTheWire_ && !pollStatus([](uint32_t status) {
        return (status & (kStatusTransmitEmpty | kStatusMasterActivity)) == kStatusTransmitEmpty;
      })) {
    return published::EFI_DEVICE_ERROR;
  }
  return published::EFI_SUCCESS;
}

EFI_STATUS OtherPmicDriver::getPowerEvents(uint32_t* flags) {
  if (flags == nullptr) {
    return published::EFI_INVALID_PARAMETER;
  }
  *flags = readRegister(eventRegister_) & kPowerEventBits;
  return published::EFI_SUCCESS;
}

// The event bits are write-one-to-clear.
EFI_STATUS OtherPmicDriver::clearPowerEvents() { return writeRegister(eventRegister_, kPowerEventBits); }

}  // namespace sim
