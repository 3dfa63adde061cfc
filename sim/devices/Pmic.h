// The board's PMIC models on I2C bus 4, the battery and the external charger on bus 0.
//
// One PMIC type answers on bus 4, or none. Each model declares the registers the
// module reaches, with their power-on values and access kinds; every other register
// number is absent, so that an access the module should not make fails strict mode.
//   type 5 at 0x34: identification 0x03 (0x51: identity 0x41, revision 1); events 0x02,
//     power events in bits 2..0 and other events in 7..5, write-one-to-clear; battery
//     voltage 0x78/0x79 and again 0xA0/0xA1, 12 bits of mV x 10 / 11 as the high byte
//     and the low nibble in bits 7..4; fuel gauge 0xB9, bit 7 valid and bits 6..0 the
//     charge in percent between the battery's empty and full voltage; charging-source
//     detection: a written 1 in bit 0 of 0x2C starts it (the bit stays set), bit 2
//     reads 1 while it runs, and at its end bits 7..5 of 0x2F take the source code;
//     bit 7 of the pre-memory register 0x24 is the PMIC's own.
//   type 1 at 0x6E: identity 0x00, revision 0x01; events 0x20, 0x21, 0x22,
//     write-one-to-clear; a written 1 in bit 0 of 0x72 starts a conversion, the bit
//     reads 1 until it ends and then 0x80 (bits 9..8) and 0x81 hold mV x 1023 / 5000.
//     Its second address 0x5E answers register 0x00 with 0x10, which no type-6 part
//     has, and registers 0xDC, 0xE0, 0xF9 and 0xFC.
//   type 6 at 0x5E: identification 0x00 (0xC8: identity 3, revision 1); events 0x12,
//     write-one-to-clear; writing 0xA1 to 0x50 starts a conversion, bit 0 reads 1 until
//     it ends and then 0x54 (bits 9..8) and 0x55 hold mV x 1000 / 4687; bit 7 of the
//     pre-memory register 0x27 is the PMIC's own.
// The registers of the module's setting tables are plain bytes named REG_xx.
//
// The battery belongs to the board, not to a PMIC: its voltage rises at the board's
// rate while a source of code 1..5 is plugged, whatever PMIC or charger is fitted, up to
// the full voltage. Conversions sample it when they end; the type-5 voltage registers
// and fuel gauge follow it at each read.
//
// The external charger at bus 0 address 0x6B has the plain registers 0x00, 0x02, 0x03
// and 0x05.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board/Board.h"
#include "devices/I2cDevice.h"

namespace sim {

class Context;
class I2cControllers;

// A converter's battery-voltage result as the trace names its two registers, and the
// millivolts the bytes read from them stand for.
struct BatteryVoltageRegisters {
  const char* high;
  const char* low;
  uint32_t (*millivolts)(uint8_t high, uint8_t low);
};
extern const BatteryVoltageRegisters kBatteryVoltageRegisters[4];
// The millivolts of a type-5 converter result: 12 bits of mV x 10 / 11, the high byte
// then the low nibble in bits 7..4 of the low byte.
uint32_t type5ConverterMillivolts(uint8_t high, uint8_t low);
// The type-5 detection result, and the source code in its bits 7..5.
constexpr const char* kChargingSourceRegister = "PMIC5.DETECTION_RESULT";
uint8_t chargingSourceOf(uint8_t detectionResult);
// The external charger's name in the trace.
constexpr const char* kChargerName = "CHARGER";

class Battery {
 public:
  Battery(const BatteryBoard& board, uint8_t source);

  uint32_t millivolts(uint64_t timeNs) const;
  uint8_t source() const { return source_; }
  // From timeNs on.
  void setMillivolts(uint64_t timeNs, uint32_t millivolts);
  void plug(uint64_t timeNs, uint8_t source);

  // The voltage and the charging source at power-on and at each time before endNs
  // where either changed, in time order.
  struct Reading {
    uint64_t timeNs;
    uint32_t millivolts;
    uint8_t source;
  };
  std::vector<Reading> readings(uint64_t endNs) const;

 private:
  bool charging(uint8_t source) const;
  void rebase(uint64_t timeNs);
  void remember();

  const BatteryBoard& board_;
  uint64_t sinceNs_ = 0;
  uint32_t millivolts_;
  uint8_t source_;
  // Where the voltage or the source was set: it rises on a straight line in between.
  std::vector<Reading> settings_;
};

// One register declared by a PMIC model.
struct PmicRegister {
  uint8_t offset;
  const char* name;
  uint8_t reset = 0;
  uint8_t writable = 0xFF;
  uint8_t writeOneToClear = 0;
};

// A PMIC's registers at one bus address. Before each access the models are brought up
// to the time of the byte on the bus, so that a conversion or a detection ends when
// the board says.
class PmicRegisters : public I2cRegisterDevice {
 public:
  PmicRegisters(std::string name, std::function<void(uint64_t)> settle);

  // The named registers, the plain ones (REG_xx, power-on 0) and the board's power-on
  // values, each of which must name a declared register.
  void declare(std::initializer_list<PmicRegister> named, std::initializer_list<uint8_t> plain,
               const std::map<uint8_t, uint8_t>& powerOn = {});
  // The board gave the register's power-on value.
  bool given(uint8_t reg) const { return given_.contains(reg); }

  std::optional<uint8_t> readRegister(uint8_t reg, uint64_t timeNs, AccessNote& note) override;
  bool writeRegister(uint8_t reg, uint8_t value, uint64_t timeNs, AccessNote& note) override;

 private:
  std::function<void(uint64_t)> settle_;
  std::deque<std::string> plainNames_;
  std::set<uint8_t> given_;
};

class PmicDevices {
 public:
  // The models go on the buses of `i2c`.
  PmicDevices(Context& context, const Board& board, I2cControllers& i2c);
  ~PmicDevices();
  PmicDevices(const PmicDevices&) = delete;
  PmicDevices& operator=(const PmicDevices&) = delete;

  // Back doors for the physical inputs; each first runs bus 4 up to now.
  uint32_t batteryMillivolts();
  void setBatteryMillivolts(uint32_t millivolts);
  void plugChargingSource(uint8_t code);

  // A register of a model as it stands now, without side effects: a PMIC on bus 4 or
  // the charger on bus 0.
  uint8_t registerValue(uint8_t bus, uint8_t address, uint8_t reg);

  const Battery& battery() const { return battery_; }

 private:
  // A process of a model that ends at a set time: a conversion, a detection.
  struct Countdown {
    std::optional<uint64_t> endsAt;
    std::function<void(uint64_t)> finish;
  };

  PmicRegisters& add(uint8_t address, const char* name);
  void settle(uint64_t timeNs);
  void start(Countdown& countdown, uint64_t durationNs, bool neverEnds);
  void buildType1();
  void buildType5();
  void buildType6();
  void buildCharger();
  void startDetection();

  Context& context_;
  I2cControllers& i2c_;
  const PmicBoard& board_;
  Battery battery_;
  uint64_t nowNs_ = 0;  // the time of the latest access to a model
  std::map<std::pair<uint8_t, uint8_t>, std::unique_ptr<I2cRegisterDevice>> devices_;
  PmicRegisters* detector_ = nullptr;  // the type-5 PMIC, which detects charging sources
  Countdown conversion_;
  Countdown detection_;
};

}  // namespace sim
