/*
 * Models the board's battery, the PMIC that measures it and an optional separate charger as
 * register devices on I2C. Time moves lazily: an access to a PMIC register, or a call that reads
 * or changes the battery, first goes through settle(), which advances nowNs_ and finishes a
 * conversion or detection that is due. Write hooks start those processes from nowNs_, so they rely
 * on that order. The battery computes its voltage from its last change, and finish handlers or
 * live registers turn it into raw converter codes.
 */
#include "devices/Pmic.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/Text.h"
#include "context/Context.h"
#include "devices/I2c.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"

namespace sim {

namespace {

constexpr uint8_t kPmicBus = 4;
constexpr uint8_t kChargerBus = 0;
constexpr uint8_t kChargerAddress = 0x6B;
// Serves as the end time of a process that never ends, and as the sort key that puts idle
// countdowns last in settle().
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint8_t kReadOnly = 0;
constexpr uint8_t kAllBits = 0xFF;

// Type 1.
constexpr uint8_t kType1Address = 0x6E;
constexpr uint8_t kType1SecondaryAddress = 0x5E;
constexpr uint8_t kType1Identity = 0x00;
constexpr uint8_t kType1Revision = 0xB0;
constexpr uint8_t kType1SecondaryId = 0x10;  // bits 7..6 are not 11: no type-6 part
constexpr uint8_t kType1AdcControl = 0x72;
constexpr uint8_t kType1VbatHigh = 0x80;
constexpr uint8_t kType1VbatLow = 0x81;
constexpr uint32_t kType1FullScaleMillivolts = 5000;

// Type 5.
constexpr uint8_t kType5Address = 0x34;
constexpr uint8_t kType5Identification = 0x51;
constexpr uint8_t kDetectionControl = 0x2C;
constexpr uint8_t kDetectionResult = 0x2F;
constexpr uint8_t kDetectionStart = 1u << 0;
constexpr uint8_t kDetectionBusy = 1u << 2;
constexpr uint8_t kSourceShift = 5;
constexpr uint8_t kType5VbatHigh = 0x78;
constexpr uint8_t kType5VbatLow = 0x79;
constexpr uint8_t kType5Vbat2High = 0xA0;
constexpr uint8_t kType5Vbat2Low = 0xA1;
constexpr uint8_t kFuelGauge = 0xB9;
constexpr uint8_t kFuelGaugeValid = 0x80;

// Type 6.
constexpr uint8_t kType6Address = 0x5E;
constexpr uint8_t kType6Identification = 0xC8;
constexpr uint8_t kType6AdcControl = 0x50;
constexpr uint8_t kType6StartConversion = 0xA1;
constexpr uint8_t kType6VbatHigh = 0x54;
constexpr uint8_t kType6VbatLow = 0x55;
constexpr uint32_t kType6MicrovoltsPerStep = 4687;

constexpr uint8_t kConverting = 1u << 0;  // bit 0 of the type-1 and type-6 conversion control

// The separate charger: plain registers, as the earlier stage left them.
constexpr PmicRegister kChargerRegisters[] = {{0x00, "REG_00"}, {0x02, "REG_02"}, {0x03, "REG_03"}, {0x05, "REG_05"}};

// Used as the mask of a raw code, as its upper limit and, for type 1, as the code at full scale.
constexpr uint32_t kTenBits = 0x3FF;
constexpr uint32_t kTwelveBits = 0xFFF;

}  // namespace

// The high register holds bits 11..4 of the code and the low one bits 3..0 in its upper nibble; a
// step is 1.1 mV. 0xD4 and 0x80 give 0xD48 = 3400, so 3740 mV.
uint32_t type5ConverterMillivolts(uint8_t high, uint8_t low) { return (high << 4 | low >> 4) * 11u / 10; }

// Each entry decodes what the matching build method encodes. Both directions round down, so a
// round trip can lose a few millivolts: on type 1, 3800 mV becomes code 777, which reads back as
// 3797 mV.
const BatteryVoltageRegisters kBatteryVoltageRegisters[4] = {
    {"PMIC1.VBAT_HIGH", "PMIC1.VBAT_LOW",
     [](uint8_t high, uint8_t low) { return ((high << 8 | low) & kTenBits) * kType1FullScaleMillivolts / kTenBits; }},
    {"PMIC5.VBAT_HIGH", "PMIC5.VBAT_LOW", type5ConverterMillivolts},
    {"PMIC5.VBAT2_HIGH", "PMIC5.VBAT2_LOW", type5ConverterMillivolts},
    {"PMIC6.VBAT_HIGH", "PMIC6.VBAT_LOW",
     [](uint8_t high, uint8_t low) { return ((high << 8 | low) & kTenBits) * kType6MicrovoltsPerStep / 1000; }},
};

// Drops the low five bits, which detection leaves as they were: 0x5F gives source 2.
uint8_t chargingSourceOf(uint8_t detectionResult) { return detectionResult >> kSourceShift; }

// --- The battery ------------------------------------------------------------------

Battery::Battery(const BatteryBoard& board, uint8_t source)
    : board_(board), millivolts_(board.millivolts), source_(kNoChargingSource) {
  // Going through plug() checks the board's source code and records the first setting at time 0,
  // so readings() has a starting point.
  plug(0, source);
}

// The check for a zero rate also protects the division by it in readings().
bool Battery::charging(uint8_t source) const {
  return source != kNoChargingSource && source <= kLastChargingSourceCode && board_.chargeMillivoltsPerSecond != 0;
}

uint32_t Battery::millivolts(uint64_t timeNs) const {
  // A voltage set above full stays there instead of being pulled down to the limit, and a time
  // before the last change gets the voltage of that change.
  if (!charging(source_) || millivolts_ >= board_.fullMillivolts || timeNs <= sinceNs_) {
    return millivolts_;
  }
  // Multiplying before dividing keeps parts of a second: at 50 mV/s, 1.5 s gives a rise of 75 mV.
  uint64_t rise = uint64_t{board_.chargeMillivoltsPerSecond} * (timeNs - sinceNs_) / kNsPerSecond;
  return static_cast<uint32_t>(std::min<uint64_t>(board_.fullMillivolts, millivolts_ + rise));
}

// Makes the voltage at timeNs the new starting point. This has to run before the source or voltage
// changes; otherwise the new source would also count for the time before it was plugged.
void Battery::rebase(uint64_t timeNs) {
  millivolts_ = millivolts(timeNs);
  sinceNs_ = timeNs;
}

// Relies on rebase() having set sinceNs_. Of several changes at the same instant only the last is
// kept, so no setting in the history lasts zero time.
void Battery::remember() {
  if (!settings_.empty() && settings_.back().timeNs == sinceNs_) {
    settings_.pop_back();
  }
  settings_.push_back({sinceNs_, millivolts_, source_});
}

// The source stays as it is, so a charging battery goes on rising from the new value.
void Battery::setMillivolts(uint64_t timeNs, uint32_t millivolts) {
  rebase(timeNs);
  millivolts_ = millivolts;
  remember();
}

void Battery::plug(uint64_t timeNs, uint8_t source) {
  // Checked before anything changes, so a rejected code leaves the battery and its history
  // untouched.
  if (source > kLastSourceCode) {
    throw BenchError("charging source code " + std::to_string(source) + " does not fit bits 7..5");
  }
  rebase(timeNs);
  source_ = source;
  remember();
}

// While charging, the voltage gains its next millivolt as soon as the rise reaches it
// (millivolts() rounds the rise down).
std::vector<Battery::Reading> Battery::readings(uint64_t endNs) const {
  std::vector<Reading> readings;
  // Each setting holds until the next one or endNs, whichever is first; endNs itself is excluded.
  for (size_t i = 0; i < settings_.size() && settings_[i].timeNs < endNs; i++) {
    const Reading& set = settings_[i];
    uint64_t untilNs = i + 1 < settings_.size() ? std::min(endNs, settings_[i + 1].timeNs) : endNs;
    readings.push_back(set);
    if (!charging(set.source)) {
      continue;
    }
    for (uint32_t mv = set.millivolts + 1; mv <= board_.fullMillivolts; mv++) {
      // Rounds up, the counterpart of the rounding down in millivolts(). At 3 mV/s the first
      // millivolt comes at 333333334 ns; one nanosecond earlier the rise is still 0.
      uint64_t gainNs = (uint64_t{mv - set.millivolts} * kNsPerSecond + board_.chargeMillivoltsPerSecond - 1) /
                        board_.chargeMillivoltsPerSecond;
      // A gain that falls exactly on the next setting is left out, because that setting already
      // carries the voltage of its instant.
      if (set.timeNs + gainNs >= untilNs) {
        break;
      }
      readings.push_back({set.timeNs + gainNs, mv, set.source});
    }
  }
  return readings;
}

// --- A PMIC's register file -------------------------------------------------------

PmicRegisters::PmicRegisters(std::string name, std::function<void(uint64_t)> settle)
    : I2cRegisterDevice(std::move(name)), settle_(std::move(settle)) {}

// Merges the three sources before adding a register: the named ones win over plain ones at the
// same offset, and powerOn then replaces reset values. An offset in powerOn that neither list has
// throws, with no register added yet.
void PmicRegisters::declare(std::initializer_list<PmicRegister> named, std::initializer_list<uint8_t> plain,
                            const std::map<uint8_t, uint8_t>& powerOn) {
  std::map<uint8_t, PmicRegister> all;
  for (const PmicRegister& reg : named) {
    all.emplace(reg.offset, reg);
  }
  for (uint8_t offset : plain) {
    // PmicRegister holds a bare pointer to this text, so the string must outlive it and stay at
    // its address while plainNames_ grows.
    plainNames_.push_back("REG_" + hexDigits(offset, 2));
    all.emplace(offset, PmicRegister{offset, plainNames_.back().c_str()});
  }
  for (auto [offset, value] : powerOn) {
    auto at = all.find(offset);
    if (at == all.end()) {
      throw UnfitSetting("pmic.registers." + hex(offset, 2),
                         std::string(name()) + " has no register " + hex(offset, 2));
    }
    at->second.reset = value;
    // Remembered so that the converters and the gauge leave a value fixed by the board alone.
    given_.insert(offset);
  }
  for (const auto& [offset, reg] : all) {
    registers().add({offset, 1, reg.name, reg.reset, reg.writable, reg.writeOneToClear});
  }
}

std::optional<uint8_t> PmicRegisters::readRegister(uint8_t reg, uint64_t timeNs, AccessNote& note) {
  // Has to come before the read, so that a process which ended by timeNs already shows its result
  // and a cleared busy bit.
  settle_(timeNs);
  return I2cRegisterDevice::readRegister(reg, timeNs, note);
}

bool PmicRegisters::writeRegister(uint8_t reg, uint8_t value, uint64_t timeNs, AccessNote& note) {
  // Brings nowNs_ up to this access, since a write hook that starts a process counts its duration
  // from there.
  settle_(timeNs);
  return I2cRegisterDevice::writeRegister(reg, value, timeNs, note);
}

// --- The devices of the board -----------------------------------------------------

PmicDevices::PmicDevices(Context& context, const Board& board, I2cControllers& i2c)
    : context_(context), i2c_(i2c), board_(board.pmic), battery_(board.pmic.battery, board.pmic.chargingSource) {
  switch (board_.type) {
    case PmicType::None: break;
    case PmicType::Type1: buildType1(); break;
    case PmicType::Type5: buildType5(); break;
    case PmicType::Type6: buildType6(); break;
  }
  if (board_.externalCharger) {
    // Independent of the PMIC type: a board with PmicType::None can still have the charger.
    buildCharger();
  }
}

PmicDevices::~PmicDevices() = default;

// Creates an empty device owned by devices_; the caller declares its registers and attaches it to
// the bus. The reference stays good because the device is on the heap. The callback captures this,
// so the PmicDevices object must stay at its address.
PmicRegisters& PmicDevices::add(uint8_t address, const char* name) {
  auto device = std::make_unique<PmicRegisters>(name, [this](uint64_t timeNs) { settle(timeNs); });
  PmicRegisters& registers = *device;
  devices_[{kPmicBus, address}] = std::move(device);
  return registers;
}

// Ends every process whose time has come, in the order of their end.
void PmicDevices::settle(uint64_t timeNs) {
  // An access may carry an earlier time than one before it; the model's time never goes back.
  nowNs_ = std::max(nowNs_, timeNs);
  Countdown* ordered[] = {&conversion_, &detection_};
  std::sort(std::begin(ordered), std::end(ordered), [](const Countdown* a, const Countdown* b) {
    return a->endsAt.value_or(kNever) < b->endsAt.value_or(kNever);
  });
  for (Countdown* countdown : ordered) {
    if (countdown->endsAt && *countdown->endsAt <= nowNs_) {
      // The handler gets the true end, not the time of the access: a conversion that ended at 2 ms
      // and is read at 5 ms samples the battery at 2 ms. The countdown is cleared first, so it is
      // idle while its handler runs.
      uint64_t endedAt = *countdown->endsAt;
      countdown->endsAt.reset();
      countdown->finish(endedAt);
    }
  }
}

// Starting again replaces the earlier end. Even with a duration of 0 the process finishes only at
// the next settle(), so the busy bit is set in between.
void PmicDevices::start(Countdown& countdown, uint64_t durationNs, bool neverEnds) {
  countdown.endsAt = neverEnds ? kNever : nowNs_ + durationNs;
}

// Type 1: the regulator PMIC with a 10-bit converter of 5 V full scale, and a second
// address for a few settings.
void PmicDevices::buildType1() {
  PmicRegisters& pmic = add(kType1Address, "PMIC1");
  // The event registers take no plain write; writing ones clears their bits. The mask of
  // ADC_CONTROL keeps bit 0 out of software's reach, so it can serve as the busy flag.
  pmic.declare(
      {
          {0x00, "IDENTITY", board_.identity.value_or(kType1Identity), kReadOnly},
          {0x01, "REVISION", board_.revision.value_or(kType1Revision), kReadOnly},
          {0x03, "STATUS", 0, kReadOnly},
          {0x1E, "STATUS_BITS", 0, kReadOnly},
          {0x20, "OTHER_EVENTS_HIGH", 0, kReadOnly, kAllBits},
          {0x21, "OTHER_EVENTS_LOW", 0, kReadOnly, kAllBits},
          {0x22, "POWER_EVENTS", 0, kReadOnly, kAllBits},
          {0x23, "REGULATOR_CONTROL"},
          {0x26, "SAVED_SETTING"},
          {0x27, "STATUS_D", 0, kReadOnly},
          {0x2B, "GPIO0P0_CTL1"},
          {0x33, "GPIO0P0_CTL2"},
          {0x2C, "GPIO0P1_CTL1"},
          {0x34, "GPIO0P1_CTL2"},
          {0x32, "GPIO0P7_CTL1"},
          {0x3A, "GPIO0P7_CTL2"},
          {0x3B, "GPIO1P0_CTL1"},
          {0x43, "GPIO1P0_CTL2"},
          {0x5F, "PREMEM_RETRY"},
          {kType1AdcControl, "ADC_CONTROL", 0, static_cast<uint8_t>(~kConverting)},
          {kType1VbatHigh, "VBAT_HIGH", 0, kReadOnly},
          {kType1VbatLow, "VBAT_LOW", 0, kReadOnly},
          {0xF5, "PREMEM_CONTROL"},
      },
      {0x0B, 0x0C, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A,
       0x1B, 0x1C, 0x24, 0x2E, 0x5D, 0x66, 0x6C, 0x6D, 0x8E, 0x90, 0x94, 0x95, 0x96, 0x97, 0x98,
       0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
       0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6},
      board_.registers);

  RegisterBlock& regs = pmic.registers();
  regs.onWrite(kType1AdcControl, [this, &regs](const RegisterWrite& w) {
    // Bit 0 is not stored by the write, so the request is taken from the byte written. Writing it
    // during a conversion starts the time over, and writing 0 does not stop one.
    if ((w.written & kConverting) != 0) {
      regs.set(kType1AdcControl, regs.get(kType1AdcControl) | kConverting);
      start(conversion_, board_.conversionNs, board_.conversionNeverEnds);
    }
  });
  conversion_.finish = [this, &pmic, &regs](uint64_t endedAt) {
    regs.set(kType1AdcControl, regs.get(kType1AdcControl) & ~uint32_t{kConverting});
    // 3800 mV gives 777 = 0x309, so 0x03 in the high register and 0x09 in the low one. Above 5 V
    // the code stays at 0x3FF.
    uint32_t raw = std::min(kTenBits, battery_.millivolts(endedAt) * kTenBits / kType1FullScaleMillivolts);
    // Checked per register, so a board can fix one half and leave the other to the converter.
    if (!pmic.given(kType1VbatHigh)) {
      regs.set(kType1VbatHigh, raw >> 8);
    }
    if (!pmic.given(kType1VbatLow)) {
      regs.set(kType1VbatLow, raw & 0xFF);
    }
  };

  // Type 6 has its main address here too, also with its identification at register 0x00; the ID
  // value tells the two apart.
  PmicRegisters& secondary = add(kType1SecondaryAddress, "PMIC1_SECONDARY");
  secondary.declare({{0x00, "ID", kType1SecondaryId, kReadOnly}, {0xF9, "TRIM"}, {0xFC, "UNLOCK"}}, {0xDC, 0xE0});

  i2c_.attach(kPmicBus, kType1Address, pmic);
  i2c_.attach(kPmicBus, kType1SecondaryAddress, secondary);
}

// Type 5: charger, 12-bit battery converter and fuel gauge built in.
void PmicDevices::buildType5() {
  PmicRegisters& pmic = add(kType5Address, "PMIC5");
  pmic.declare(
      {
          {0x00, "STATUS0", 0, kReadOnly},
          {0x01, "STATUS1", 0, kReadOnly},
          {0x02, "EVENTS", 0, kReadOnly, kAllBits},
          {0x03, "IDENTIFICATION", board_.identity.value_or(kType5Identification), kReadOnly},
          {0x24, "PREMEM_CONTROL", 0, 0x7F},
          {kDetectionControl, "DETECTION_CONTROL", 0, kDetectionStart},
          {kDetectionResult, "DETECTION_RESULT", 0, kReadOnly},
          {0x30, "CHARGE_CURRENT"},
          {0x33, "CHARGE_VOLTAGE"},
          {0x35, "CHARGE_LIMIT"},
          {0x36, "CHARGE_SETTING"},
          {0x48, "STATUS_A", 0, kReadOnly},
          {0x49, "STATUS_B", 0, kReadOnly},
          {0x4C, "STATUS_C", 0, kReadOnly},
          {kType5VbatHigh, "VBAT_HIGH", 0, kReadOnly},
          {kType5VbatLow, "VBAT_LOW", 0, kReadOnly},
          {0x8F, "CHARGE_CONTROL"},
          {0x92, "GPIO_CONTROL"},
          {kType5Vbat2High, "VBAT2_HIGH", 0, kReadOnly},
          {kType5Vbat2Low, "VBAT2_LOW", 0, kReadOnly},
          {kFuelGauge, "FUEL_GAUGE", 0, kReadOnly},
      },
      {0x12, 0x13, 0x17, 0x1A, 0x28, 0x29, 0x37, 0x38, 0x39, 0x3C, 0x3D}, board_.registers);

  RegisterBlock& regs = pmic.registers();
  // Both converter pairs and the gauge show the battery as it is at the read.
  auto raw = [this] { return std::min(kTwelveBits, battery_.millivolts(nowNs_) * 10 / 11); };
  // The reverse of type5ConverterMillivolts(): 3740 mV gives 0xD48, shown as 0xD4 and 0x80. No
  // conversion has to be started, since the value is computed from nowNs_ at each read.
  for (auto [high, low] : {std::pair{kType5VbatHigh, kType5VbatLow}, std::pair{kType5Vbat2High, kType5Vbat2Low}}) {
    if (!pmic.given(high)) {
      regs.liveValue(high, [raw] { return raw() >> 4; });
    }
    if (!pmic.given(low)) {
      regs.liveValue(low, [raw] { return (raw() & 0xF) << 4; });
    }
  }
  if (!pmic.given(kFuelGauge)) {
    regs.liveValue(kFuelGauge, [this] {
      const BatteryBoard& battery = board_.battery;
      uint32_t mv = std::clamp(battery_.millivolts(nowNs_), battery.emptyMillivolts, battery.fullMillivolts);
      // At least 1, so that equal empty and full voltages do not divide by zero. With 3400 mV
      // empty and 4200 mV full, 3800 mV is 50 percent and reads 0xB2.
      uint32_t span = std::max(1u, battery.fullMillivolts - battery.emptyMillivolts);
      return kFuelGaugeValid | (mv - battery.emptyMillivolts) * 100 / span;
    });
  }

  // Stays null for the other types, which is how plugChargingSource() knows there is nothing to
  // detect. It must be set before startDetection() can run.
  detector_ = &pmic;
  regs.onWrite(kDetectionControl, [this](const RegisterWrite& w) {
    // Only a change from 0 to 1 starts a detection; writing 1 again while the bit is set does not,
    // unlike the type-1 conversion.
    if ((w.before & kDetectionStart) == 0 && (w.after & kDetectionStart) != 0) {
      startDetection();
    }
  });
  detection_.finish = [this, &regs](uint64_t) {
    regs.set(kDetectionControl, regs.get(kDetectionControl) & ~uint32_t{kDetectionBusy});
    // Keeps bits 4..0 and puts the source plugged at the end in bits 7..5: source 2 sets 0x40.
    regs.set(kDetectionResult, (regs.get(kDetectionResult) & 0x1F) | uint32_t{battery_.source()} << kSourceShift);
  };
  // Started before the boot, by an earlier stage: it began at power-on.
  if ((regs.get(kDetectionControl) & kDetectionStart) != 0) {
    startDetection();
  }

  i2c_.attach(kPmicBus, kType5Address, pmic);
}

// Bit 2 of 0x2C reads 1 while the detection runs.
void PmicDevices::startDetection() {
  // The result register keeps its previous content until the detection ends; a restart moves that
  // end back.
  RegisterBlock& regs = detector_->registers();
  regs.set(kDetectionControl, regs.get(kDetectionControl) | kDetectionBusy);
  start(detection_, board_.detectionNs, board_.detectionNeverEnds);
}

// Type 6: a 10-bit converter of 4.687 mV steps.
void PmicDevices::buildType6() {
  PmicRegisters& pmic = add(kType6Address, "PMIC6");
  pmic.declare(
      {
          {0x00, "IDENTIFICATION", board_.identity.value_or(kType6Identification), kReadOnly},
          {0x03, "STATUS", 0, kReadOnly},
          {0x12, "EVENTS", 0, kReadOnly, kAllBits},
          {0x27, "PREMEM_CONTROL", 0, 0x7F},
          {kType6AdcControl, "ADC_CONTROL", 0, static_cast<uint8_t>(~kConverting)},
          {kType6VbatHigh, "VBAT_HIGH", 0, kReadOnly},
          {kType6VbatLow, "VBAT_LOW", 0, kReadOnly},
      },
      {0x02, 0x10, 0x2B, 0x45, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E}, board_.registers);

  RegisterBlock& regs = pmic.registers();
  regs.onWrite(kType6AdcControl, [this, &regs](const RegisterWrite& w) {
    // The whole byte has to match: another value with bit 0 set starts nothing.
    if (w.written == kType6StartConversion) {
      regs.set(kType6AdcControl, regs.get(kType6AdcControl) | kConverting);
      start(conversion_, board_.conversionNs, board_.conversionNeverEnds);
    }
  });
  conversion_.finish = [this, &pmic, &regs](uint64_t endedAt) {
    regs.set(kType6AdcControl, regs.get(kType6AdcControl) & ~uint32_t{kConverting});
    // Scales to microvolts to match the step: 3800 mV gives 810 = 0x32A, so 0x03 and 0x2A, which
    // decode to 3796 mV.
    uint32_t raw = std::min(kTenBits, battery_.millivolts(endedAt) * 1000 / kType6MicrovoltsPerStep);
    if (!pmic.given(kType6VbatHigh)) {
      regs.set(kType6VbatHigh, raw >> 8);
    }
    if (!pmic.given(kType6VbatLow)) {
      regs.set(kType6VbatLow, raw & 0xFF);
    }
  };

  i2c_.attach(kPmicBus, kType6Address, pmic);
}

void PmicDevices::buildCharger() {
  // Nothing in the charger depends on time, so it is a plain register device without the settle()
  // callback.
  auto charger = std::make_unique<I2cRegisterDevice>(kChargerName);
  for (const PmicRegister& reg : kChargerRegisters) {
    charger->registers().add({reg.offset, 1, reg.name, reg.reset, reg.writable});
  }
  i2c_.attach(kChargerBus, kChargerAddress, *charger);
  // Kept in the same map as the PMIC, so registerValue() finds it too. Moving the pointer does not
  // move the device just attached.
  devices_[{kChargerBus, kChargerAddress}] = std::move(charger);
}

uint32_t PmicDevices::batteryMillivolts() {
  i2c_.bus(kPmicBus).sync();
  settle(context_.clock().now());
  return battery_.millivolts(nowNs_);
}

void PmicDevices::setBatteryMillivolts(uint32_t millivolts) {
  i2c_.bus(kPmicBus).sync();
  // A conversion that is already due must sample the old voltage, so it is finished before the
  // change.
  settle(context_.clock().now());
  battery_.setMillivolts(nowNs_, millivolts);
}

// With detection switched on (bit 0 of 0x2C), a type-5 PMIC detects again whenever
// what is plugged changes.
void PmicDevices::plugChargingSource(uint8_t code) {
  i2c_.bus(kPmicBus).sync();
  // Finishes a detection that is due while the old source is still in place; after plug() it would
  // report the new one.
  settle(context_.clock().now());
  battery_.plug(nowNs_, code);
  // Tests the level of the bit, not an edge, so a detection still running is restarted as well.
  if (detector_ != nullptr && (detector_->registers().get(kDetectionControl) & kDetectionStart) != 0) {
    startDetection();
  }
}

// Reads without an I2C transaction, at the clock's current time, so live values and finished
// processes show. An address without a model throws.
uint8_t PmicDevices::registerValue(uint8_t bus, uint8_t address, uint8_t reg) {
  auto at = devices_.find({bus, address});
  if (at == devices_.end()) {
    throw BenchError("no PMIC or charger model at bus " + std::to_string(bus) + " address 0x" + hexDigits(address, 2));
  }
  i2c_.bus(bus).sync();
  settle(context_.clock().now());
  return static_cast<uint8_t>(at->second->registers().get(reg));
}

}  // namespace sim
