// What the PMIC tests share: boards with one PMIC type, and the I2C transfers and
// bus-4 semaphore transactions since the mark, decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Delay.h"
#include "base/Text.h"
#include "devices/I2c.h"
#include "devices/MessageBus.h"
#include "devices/Pmic.h"
#include "pi/PublishedValues.h"
#include "support/BenchTest.h"

namespace pmic_test {

constexpr uint8_t kPmicBus = 4;
constexpr uint8_t kType1Address = 0x6E;
constexpr uint8_t kType1Secondary = 0x5E;
constexpr uint8_t kType5Address = 0x34;
constexpr uint8_t kType6Address = 0x5E;
constexpr uint8_t kChargerBus = 0;
constexpr uint8_t kChargerAddress = 0x6B;
// The bus-4 semaphore: message-bus port 0x04, register 0x07.
constexpr uint32_t kSemaphorePort = 0x04;
constexpr uint32_t kSemaphoreRegister = 0x07;

// Where the driver queues a bus's commands (bus b is function b + 1).
constexpr uint32_t dataCommandOf(uint8_t bus) { return sim::i2c::homeAddress(bus + 1u) + sim::i2c::DATA_COMMAND; }

// One transfer as the device saw it: a register read with the byte it answered, a
// register write, or a transfer the device did not acknowledge.
struct Transfer {
  enum Kind : uint8_t { Read, Write, Nack };
  Kind kind;
  uint8_t bus;
  uint8_t address;
  uint8_t reg = 0;
  uint8_t value = 0;
  bool operator==(const Transfer&) const = default;
};

inline Transfer R(uint8_t address, uint8_t reg, uint8_t value, uint8_t bus = kPmicBus) {
  return {Transfer::Read, bus, address, reg, value};
}
inline Transfer W(uint8_t address, uint8_t reg, uint8_t value, uint8_t bus = kPmicBus) {
  return {Transfer::Write, bus, address, reg, value};
}
inline Transfer Nack(uint8_t address, uint8_t bus = kPmicBus) { return {Transfer::Nack, bus, address}; }

inline std::ostream& operator<<(std::ostream& out, const Transfer& t) {
  out << std::hex << "bus " << int{t.bus} << " 0x" << int{t.address};
  switch (t.kind) {
    case Transfer::Read: return out << " reg 0x" << int{t.reg} << " -> 0x" << int{t.value} << std::dec;
    case Transfer::Write: return out << " reg 0x" << int{t.reg} << " <- 0x" << int{t.value} << std::dec;
    case Transfer::Nack: return out << " nack" << std::dec;
  }
  return out;
}

inline std::vector<Transfer> operator+(std::vector<Transfer> first, const std::vector<Transfer>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The accesses of the bus-4 semaphore since the mark.
struct SemaphoreUse {
  uint32_t reads = 0;
  uint32_t writes = 0;
  bool operator==(const SemaphoreUse&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SemaphoreUse& s) {
  return out << s.reads << " reads, " << s.writes << " writes";
}

// One computed value of a PMIC operation: the registers (and battery) a board starts
// with, the operation, and what it returns.
struct ValueCase {
  const char* name;
  std::map<uint8_t, uint8_t> registers;
  uint32_t (*operation)();
  uint32_t expected;
  uint32_t batteryMillivolts = sim::BatteryBoard{}.millivolts;
};

// Test names of a table of cases with a name field.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// The flags an operation with a u32 output reports; it sets the whole word.
inline uint32_t flagsOf(EFI_STATUS(EFIAPI* operation)(uint32_t*)) {
  uint32_t flags = 0xFFFFFFFF;
  EXPECT_EQ(operation(&flags), published::EFI_SUCCESS);
  return flags;
}

// Identity and revision as one number, identity in the high byte.
inline uint32_t identityOf(EFI_STATUS(EFIAPI* getIdentity)(uint8_t*, uint8_t*)) {
  uint8_t identity = 0;
  uint8_t revision = 0;
  EXPECT_EQ(getIdentity(&identity, &revision), published::EFI_SUCCESS);
  return uint32_t{identity} << 8 | revision;
}

// One step of what the module did (PmicTest::steps); compared by what it is, not by
// when it happened.
struct Step {
  std::string what;
  uint64_t ns = 0;
  Step(const char* what) : what(what) {}
  Step(std::string what, uint64_t ns = 0) : what(std::move(what)), ns(ns) {}
  bool operator==(const Step& other) const { return what == other.what; }
};

inline std::ostream& operator<<(std::ostream& out, const Step& s) { return out << s.what; }

inline std::vector<Step> operator+(std::vector<Step> first, const std::vector<Step>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

inline Step readOf(uint8_t address, uint8_t reg, uint8_t bus = kPmicBus) {
  return {"bus " + std::to_string(bus) + " " + sim::hex(address, 2) + " read " + sim::hex(reg, 2)};
}
inline Step writeOf(uint8_t address, uint8_t reg, uint8_t value, uint8_t bus = kPmicBus) {
  return {"bus " + std::to_string(bus) + " " + sim::hex(address, 2) + " write " + sim::hex(reg, 2) + " <- " +
          sim::hex(value, 2)};
}

inline Step waitOf(uint64_t microseconds) { return {bench_test::waitLine(microseconds)}; }

// The bus-4 semaphore requested and granted at its first poll, and given back.
inline std::vector<Step> acquired() { return {"semaphore read", "semaphore write 0x2", "semaphore read"}; }
inline std::vector<Step> released() { return {"semaphore read", "semaphore write 0x2"}; }

class PmicTest : public bench_test::BenchTest {
 protected:
  // A board with the given PMIC on bus 4; `more` changes it further.
  sim::Machine& bootWith(sim::PmicType type, const std::function<void(sim::Board&)>& more = {}) {
    return boot([&](sim::Board& b) {
      b.pmic.type = type;
      if (more) {
        more(b);
      }
    });
  }

  // The board of a value case.
  sim::Machine& bootCase(sim::PmicType type, const ValueCase& c) {
    return bootWith(type, [&](sim::Board& b) {
      b.pmic.registers = c.registers;
      b.pmic.battery.millivolts = c.batteryMillivolts;
    });
  }

  // Transfers on every bus since the mark, once the buses have finished them.
  std::vector<Transfer> transfers() {
    settle();
    std::vector<Transfer> found;
    for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::I2c)) {
      uint8_t bus = e.i2c()->bus;
      auto address = static_cast<uint8_t>(e.i2c()->target);
      if (!e.i2c()->acknowledged) {
        found.push_back(Nack(address, bus));
      } else {
        found.push_back({e.write ? Transfer::Write : Transfer::Read, bus, address, static_cast<uint8_t>(e.address),
                         static_cast<uint8_t>(e.value)});
      }
    }
    return found;
  }

  // The transfers to one device.
  std::vector<Transfer> transfersTo(uint8_t address, uint8_t bus = kPmicBus) {
    std::vector<Transfer> found = transfers();
    std::erase_if(found, [&](const Transfer& t) { return t.bus != bus || t.address != address; });
    return found;
  }

  std::vector<Transfer> writesTo(uint8_t address, uint8_t bus = kPmicBus) {
    std::vector<Transfer> found = transfersTo(address, bus);
    std::erase_if(found, [](const Transfer& t) { return t.kind != Transfer::Write; });
    return found;
  }

  // The bytes the driver queued for a bus, also those a device then does not
  // acknowledge: the register byte that opens each transfer (with RESTART), and the
  // value of each write (with STOP).
  std::vector<uint8_t> queuedRegisters(uint8_t bus = kPmicBus) const { return queued(bus, sim::i2c::kCommandRestart); }
  std::vector<uint8_t> queuedValues(uint8_t bus = kPmicBus) const { return queued(bus, sim::i2c::kCommandStop); }

  SemaphoreUse semaphoreUse() const {
    SemaphoreUse use;
    for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::MessageBus)) {
      if (e.sideband() && e.sideband()->port == kSemaphorePort && e.address == kSemaphoreRegister) {
        (e.write ? use.writes : use.reads)++;
      }
    }
    return use;
  }

  // What the module did, in order, as it did it rather than as a bus carried it: each
  // register read and write it queued to a controller (the read command or the value
  // byte ends it), each message-bus access (the bus-4 semaphore by name) and, when a
  // test looks for them, each delay of at least `shortestDelayUs`, as "wait N us"
  // (after countDelaysInTicks, which makes N exact).
  std::vector<Step> steps(std::optional<uint32_t> shortestDelayUs = std::nullopt) const {
    std::vector<Step> found;
    const std::vector<sim::TraceEntry> entries = accessesSinceMark();
    uint8_t target[sim::kI2cBusCount] = {};
    uint8_t opened[sim::kI2cBusCount] = {};
    for (size_t i = 0; i < entries.size(); i++) {
      const sim::TraceEntry& e = entries[i];
      if (std::optional<bench_test::TracedDelay> delay = bench_test::delayAt(entries, i)) {
        if (shortestDelayUs && delay->microseconds >= *shortestDelayUs) {
          found.push_back({waitOf(delay->microseconds).what, e.timeNs});
        }
        i = delay->end - 1;
      } else if (e.space == sim::Space::MessageBus) {
        uint8_t port = e.sideband() != nullptr ? e.sideband()->port : 0;
        std::string unit = port == kSemaphorePort && e.address == kSemaphoreRegister
                               ? "semaphore"
                               : "port " + sim::hex(port, 2) + " register " + sim::hex(e.address, 2);
        found.push_back({unit + (e.write ? " write " + sim::hex(e.value) : " read"), e.timeNs});
      } else if (e.space == sim::Space::Mmio && e.write) {
        for (uint8_t bus = 0; bus < sim::kI2cBusCount; bus++) {
          uint32_t block = sim::i2c::homeAddress(bus + 1u);
          if (e.address == block + sim::i2c::TARGET_ADDRESS) {
            target[bus] = static_cast<uint8_t>(e.value);
          } else if (e.address == block + sim::i2c::DATA_COMMAND && (e.value & sim::i2c::kCommandRead) != 0) {
            found.push_back({readOf(target[bus], opened[bus], bus).what, e.timeNs});
          } else if (e.address == block + sim::i2c::DATA_COMMAND && (e.value & sim::i2c::kCommandRestart) != 0) {
            opened[bus] = static_cast<uint8_t>(e.value);
          } else if (e.address == block + sim::i2c::DATA_COMMAND) {
            found.push_back({writeOf(target[bus], opened[bus], static_cast<uint8_t>(e.value), bus).what, e.timeNs});
          }
        }
      }
    }
    return found;
  }

  // A register once the bus has finished what the module queued.
  uint8_t pmicRegister(uint8_t address, uint8_t reg) {
    settle();
    return machine().pmic().registerValue(kPmicBus, address, reg);
  }

  // The delay service measures the TSC once per boot; tests that time an operation
  // take that measurement out of the way first.
  void measureTsc() {
    run([] { return GetTscFrequency(); });
    mark();
  }

  // From now on a register at the primary address reads back with bit 0 flipped until
  // its `firstGoodRead`-th read (counted from 1), then as written.
  void readsBackWrongUntil(uint8_t address, uint8_t reg, uint32_t firstGoodRead) {
    sim::RegisterBlock& regs =
        dynamic_cast<sim::I2cRegisterDevice&>(machine().i2c().target(kPmicBus, address).device()).registers();
    regs.liveValue(reg, [&regs, reg, firstGoodRead, reads = uint32_t{0}]() mutable {
      return ++reads < firstGoodRead ? regs.stored(reg) ^ 0x01 : regs.stored(reg);
    });
  }

  // Lets the buses finish what the driver queued.
  void settle() {
    machine().spend(1'000'000);
    machine().i2c().sync();
  }

 private:
  // Data-and-command writes other than read commands that carry the given flag.
  std::vector<uint8_t> queued(uint8_t bus, uint32_t flag) const {
    std::vector<uint8_t> bytes;
    for (const sim::TraceEntry& e : writesSinceMark(sim::Space::Mmio)) {
      if (e.address == dataCommandOf(bus) && (e.value & flag) != 0 && (e.value & sim::i2c::kCommandRead) == 0) {
        bytes.push_back(static_cast<uint8_t>(e.value));
      }
    }
    return bytes;
  }
};

}  // namespace pmic_test
