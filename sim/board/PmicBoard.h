// The PMIC a board carries on I2C bus 4, its battery and the separate charger.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace sim {

// Which PMIC answers on bus 4: type 1 at 0x6E (and 0x5E), type 5 at 0x34, type 6 at
// 0x5E; None leaves the bus empty.
enum class PmicType : uint8_t { None = 0, Type1 = 1, Type5 = 5, Type6 = 6 };

// Source codes of a type-5 PMIC's charging-source detection, bits 7..5 of register
// 0x2F: 0 nothing plugged, 1..5 a source the battery charges from, 6 and 7 something
// plugged that does not charge it.
constexpr uint8_t kNoChargingSource = 0;
constexpr uint8_t kLastChargingSourceCode = 5;
constexpr uint8_t kLastSourceCode = 7;

struct BatteryBoard {
  uint32_t millivolts = 3900;              // at power-on
  uint32_t fullMillivolts = 4200;          // charging stops here; the fuel gauge's 100 %
  uint32_t emptyMillivolts = 3400;         // the fuel gauge's 0 %
  uint32_t chargeMillivoltsPerSecond = 5;  // the rise while a source of code 1..5 is plugged
};

// A PMIC_OPS_HOB that another module published before this one runs: a copy of the
// module's own table of that type, or (truncated) only its first 104 bytes, a HOB one
// slot short of a whole table; or (otherDriver) the table of that module's own driver
// of the board's PMIC (sim/pei/OtherPmicDriver.h), whose writes return while their
// bytes are still going out on the wire unless writesWaitForTheWire.
struct PmicOpsHobBoard {
  PmicType type = PmicType::Type5;  // the module's table of this type (None with otherDriver)
  bool truncated = false;
  bool otherDriver = false;
  bool writesWaitForTheWire = false;
};

struct PmicBoard {
  PmicType type = PmicType::None;
  // Type 1: register 0x00 (0x00, 0x2B or 0x1F) and 0x01; type 5: register 0x03, whose
  // bits 5..4 are the revision; type 6: register 0x00, bits 5..3 the revision. Unset,
  // the type's usual part: type 1 identity 0x00 revision 0xB0, type 5 0x51, type 6
  // 0xC8.
  std::optional<uint8_t> identity;
  std::optional<uint8_t> revision;
  // Power-on content of registers at the PMIC's primary address, by number. A register
  // the model computes from the battery (converter results, fuel gauge) keeps the
  // value given here instead. Only registers the model has can be given.
  std::map<uint8_t, uint8_t> registers;

  // Battery-voltage conversion of types 1 and 6: how long after its start the busy
  // bit clears and the result registers take the battery voltage; or never.
  uint64_t conversionNs = 200'000;
  bool conversionNeverEnds = false;
  // Charging-source detection of type 5: how long bit 2 of register 0x2C reads 1 after
  // the start; or never.
  uint64_t detectionNs = 200'000'000;
  bool detectionNeverEnds = false;
  // What is plugged into the charging input at power-on (kNoChargingSource..7).
  uint8_t chargingSource = kNoChargingSource;

  BatteryBoard battery;
  // The separate charger on I2C bus 0 at 0x6B.
  bool externalCharger = false;
  std::optional<PmicOpsHobBoard> opsHob;
};

}  // namespace sim
