#include "report/StopReason.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/Text.h"
#include "context/Memory.h"
#include "devices/Flash.h"
#include "devices/Pmic.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"
#include "report/Waits.h"
#include "trace/Trace.h"

namespace sim {

namespace {

// The board's hardware as the decisions read it.
constexpr uint8_t kPmicBus = 4;
constexpr uint16_t kType5Pmic = 0x34;
constexpr uint16_t kType6Pmic = 0x5E;
constexpr uint8_t kType5Events = 0x02;           // power events in bits 2..0
constexpr uint8_t kType6Events = 0x12;           // power events in bits 2..0
constexpr uint8_t kType5DetectionResult = 0x2F;  // source code in bits 7..5 (chargingSourceOf)
// The type-5 converter result's registers (type5ConverterMillivolts); the second pair
// is read when the first gives 0.
constexpr std::array<uint8_t, 4> kType5Voltage = {0x78, 0x79, 0xA0, 0xA1};
constexpr uint32_t kBootThresholdMillivolts = 3300;
constexpr uint32_t kPowerOffEventMask = 0x6;  // flags 2 and 4

constexpr uint32_t kPm1Status = 0x400;
constexpr uint32_t kPm1Control = 0x404;
constexpr uint16_t kPowerButtonStatus = 0x0100;
constexpr uint32_t kResetControl = 0xCF9;
constexpr uint32_t kEngineToHost = (26u << 15) | 0x40;  // PCI 0:26.0 register 0x40

constexpr uint32_t kDigestMarker = 0x32485324;  // "$SH2"

bool onPmicBus(const TraceEntry& e, uint16_t target) {
  return e.space == Space::I2c && e.i2c() != nullptr && e.i2c()->bus == kPmicBus && e.i2c()->target == target;
}

// A register read the module made, with its time; absent until the trace shows one.
struct Reading {
  uint64_t value = 0;
  uint64_t timeNs = 0;
  bool seen = false;
  void take(const TraceEntry& e) { *this = {e.value, e.timeNs, true}; }
};

// The last of each access a decision depends on, from the start of the trace to its end.
struct Seen {
  std::array<Reading, kType5Voltage.size()> voltage;
  Reading detectionResult;
  Reading events;  // the PMIC's power-event register, read
  uint16_t eventsPmic = 0;
  uint64_t eventsClearedNs = 0;               // 0: not written since the last read
  std::optional<uint64_t> pmicSilentSinceNs;  // the type-5 PMIC stopped acknowledging
  Reading pm1Status;
  Reading resetControlRead;
  std::vector<Reading> resetControlWrites;  // since the last read of the port
  Reading engineToHost;
  Reading bootMode;
};

Seen scan(const Trace& trace) {
  Seen seen;
  Trace::Reader reader(trace.entries(), true);
  while (const TraceEntry* e = reader.next()) {
    if (onPmicBus(*e, kType5Pmic) && !e->i2c()->acknowledged) {
      seen.pmicSilentSinceNs = seen.pmicSilentSinceNs.value_or(e->timeNs);
      continue;
    }
    if (onPmicBus(*e, kType5Pmic)) {
      seen.pmicSilentSinceNs.reset();
    }
    if ((onPmicBus(*e, kType5Pmic) && e->address == kType5Events) ||
        (onPmicBus(*e, kType6Pmic) && e->address == kType6Events)) {
      if (e->write) {
        seen.eventsClearedNs = e->timeNs;
      } else {
        seen.events.take(*e);
        seen.eventsPmic = e->i2c()->target;
        seen.eventsClearedNs = 0;
      }
    } else if (onPmicBus(*e, kType5Pmic) && !e->write && e->address == kType5DetectionResult) {
      seen.detectionResult.take(*e);
    } else if (onPmicBus(*e, kType5Pmic) && !e->write) {
      for (size_t i = 0; i < kType5Voltage.size(); i++) {
        if (e->address == kType5Voltage[i]) {
          seen.voltage[i].take(*e);
        }
      }
    } else if (e->space == Space::Io && !e->write && e->address == kPm1Status) {
      seen.pm1Status.take(*e);
    } else if (e->space == Space::Io && e->address == kResetControl) {
      if (e->write) {
        seen.resetControlWrites.emplace_back().take(*e);
      } else {
        seen.resetControlRead.take(*e);
        seen.resetControlWrites.clear();
      }
    } else if (e->pci == kEngineToHost && !e->write) {
      seen.engineToHost.take(*e);
    } else if (e->space == Space::Service && e->name != nullptr && std::strcmp(e->name, "GetBootMode") == 0) {
      // The service's detail is the boot mode it gave, "0x11".
      seen.bootMode = {std::strtoull(std::string(e->detail).c_str(), nullptr, 16), e->timeNs, true};
    }
  }
  return seen;
}

std::string silentSince(uint64_t timeNs) {
  return "unread, the PMIC at bus 4 address 0x34 has not acknowledged since " + microseconds(timeNs);
}

// The last type-5 converter reading of a register pair, in millivolts.
uint32_t pairMillivolts(const Seen& seen, size_t pair) {
  return type5ConverterMillivolts(static_cast<uint8_t>(seen.voltage[pair].value),
                                  static_cast<uint8_t>(seen.voltage[pair + 1].value));
}
// The second pair where the first gave 0.
size_t voltagePair(const Seen& seen) { return pairMillivolts(seen, 0) == 0 && seen.voltage[2].seen ? 2 : 0; }
uint32_t batteryMillivolts(const Seen& seen) { return pairMillivolts(seen, voltagePair(seen)); }

DecisionInput batteryInput(const Seen& seen) {
  if (seen.pmicSilentSinceNs && seen.pmicSilentSinceNs > seen.voltage[1].timeNs) {
    return {"battery voltage", silentSince(*seen.pmicSilentSinceNs)};
  }
  size_t pair = voltagePair(seen);
  uint32_t millivolts = batteryMillivolts(seen);
  return {
      "battery voltage",
      format("%u mV (PMIC5 0x%02x = 0x%02x, 0x%02x = 0x%02x at %s), %s %u mV", millivolts, kType5Voltage[pair],
             static_cast<unsigned>(seen.voltage[pair].value), kType5Voltage[pair + 1],
             static_cast<unsigned>(seen.voltage[pair + 1].value), microseconds(seen.voltage[pair + 1].timeNs).c_str(),
             millivolts < kBootThresholdMillivolts ? "below" : "not below", kBootThresholdMillivolts)};
}

DecisionInput chargerInput(const Seen& seen) {
  if (seen.pmicSilentSinceNs) {
    return {"charging source", silentSince(*seen.pmicSilentSinceNs)};
  }
  unsigned code = chargingSourceOf(static_cast<uint8_t>(seen.detectionResult.value));
  const char* meaning = code == 0 ? "none" : code <= 5 ? "detected" : "not accepted";
  return {"charging source",
          format("%s, code %u (PMIC5 0x2f = 0x%02x at %s)", meaning, code,
                 static_cast<unsigned>(seen.detectionResult.value), microseconds(seen.detectionResult.timeNs).c_str())};
}

// The flags a power-event register gives: another module's driver reports bits 3..0
// as they stand; the module's own tables give 4 for bit 1, 2 for bit 2, 1 for bit 0.
uint32_t powerEventFlags(const Machine& machine, uint64_t events) {
  const auto& opsHob = machine.board().pmic.opsHob;
  if (opsHob && opsHob->otherDriver) {
    return events & 0xF;
  }
  return ((events & 0x2) != 0 ? 4 : 0) | ((events & 0x4) != 0 ? 2 : 0) | (events & 0x1);
}

StopReason powerEvent(const Machine& machine, const Seen& seen) {
  uint32_t flags = powerEventFlags(machine, seen.events.value);
  std::string cleared = seen.eventsClearedNs != 0 ? ", cleared at " + microseconds(seen.eventsClearedNs) : "";
  return {"pmic-power-event",
          "a power event latched in the PMIC calls for a power-off",
          "",
          {{"power events",
            format("0x%02x (PMIC at 0x%02x register 0x%02x at %s%s)", static_cast<unsigned>(seen.events.value),
                   seen.eventsPmic, seen.eventsPmic == kType5Pmic ? kType5Events : kType6Events,
                   microseconds(seen.events.timeNs).c_str(), cleared.c_str())},
           {"flags", format("0x%x, power-off mask 0x%x", flags, kPowerOffEventMask)}}};
}

StopReason powerOff(const Machine& machine, const Seen& seen, const TraceEntry& last) {
  // The power-button path writes PM1_CNT 16 bits wide after clearing the button's status;
  // the S5 sequence of the power-off service writes it 32 bits wide.
  if (last.width == 2 && seen.pm1Status.seen && (seen.pm1Status.value & kPowerButtonStatus) != 0) {
    return {"power-button",
            "the power button was pressed on a boot that is neither S3 resume nor flash update",
            "",
            {{"PM1_STS", format("0x%04x (bit 8 set) at %s", static_cast<unsigned>(seen.pm1Status.value),
                                microseconds(seen.pm1Status.timeNs).c_str())},
             {"boot mode", format("0x%02x", static_cast<unsigned>(seen.bootMode.value))}}};
  }
  // The power-event check comes after the low-battery gate: a read of the event register
  // after the last charging-source reading is that check's.
  if (seen.events.seen && seen.events.timeNs > seen.detectionResult.timeNs &&
      (powerEventFlags(machine, seen.events.value) & kPowerOffEventMask) != 0) {
    return powerEvent(machine, seen);
  }
  if (!seen.voltage[1].seen && !seen.pmicSilentSinceNs) {
    return {"power-off", "S5 entered without a battery or power-event reading before it", "", {}};
  }
  return {"low-battery-no-charger",
          format("the battery is below %u mV and no charging source is detected", kBootThresholdMillivolts),
          "",
          {batteryInput(seen), chargerInput(seen)}};
}

// Where the flash's digest record is, and the expected digest behind it.
std::optional<uint32_t> digestRecord(PhysicalMemory& memory) {
  for (uint32_t at = flash::kMarkerSearchStart; at < flash::kMarkerSearchStart + flash::kMarkerSearchSize - 3; at++) {
    uint32_t word;
    std::memcpy(&word, memory.translate(at), sizeof word);
    if (word == kDigestMarker) {
      return at;
    }
  }
  return std::nullopt;
}

std::string digestHex(const uint8_t* digest) {
  std::string text;
  for (size_t i = 0; i < 32; i++) {
    text += hexDigits(digest[i], 2, HexCase::Lower);
  }
  return text;
}

StopReason corruptedImage(Machine& machine) {
  PhysicalMemory& memory = machine.memory();
  auto image = static_cast<const uint8_t*>(memory.translate(flash::kImageBase));
  std::array<uint8_t, 32> actual = sha256({image, flash::kImageSize});
  std::optional<uint32_t> record = digestRecord(memory);
  uint32_t expectedAt = record ? *record + 4 : flash::kMarkerSearchStart;
  return {"corrupted-image",
          "the firmware image does not match its digest: full reset",
          "",
          {{"image SHA-256",
            digestHex(actual.data()) + format(" (0x%x bytes at 0x%08X)", flash::kImageSize, flash::kImageBase)},
           {"expected digest",
            digestHex(static_cast<const uint8_t*>(memory.translate(expectedAt))) +
                (record ? format(" (behind the marker at 0x%08X)", *record) : std::string(" (no marker found)"))}}};
}

const char* engineActionName(unsigned action) {
  switch (action) {
    case 1: return "system reset";
    case 2: return "full reset";
    case 6: return "global reset";
  }
  return "no reset";
}

StopReason reset(Machine& machine, const Seen& seen) {
  // The engine's action is a read-modify-write of the reset port; the digest check and
  // the reset service only write it.
  if (seen.resetControlRead.seen && seen.engineToHost.seen && seen.resetControlRead.timeNs > seen.engineToHost.timeNs) {
    auto action = static_cast<unsigned>(seen.engineToHost.value >> 25) & 7;
    return {
        "engine-reset",
        "the engine asks for a reset after the init-done message",
        "",
        {{"engine status",
          format("0x%08x at %s: answered (bit 28 %s), action %u (%s)", static_cast<unsigned>(seen.engineToHost.value),
                 microseconds(seen.engineToHost.timeNs).c_str(),
                 (seen.engineToHost.value & (1u << 28)) != 0 ? "set" : "clear", action, engineActionName(action))}}};
  }
  if (seen.resetControlWrites.size() == 1 && seen.resetControlWrites[0].value == 0x0E) {
    return corruptedImage(machine);
  }
  std::string writes;
  for (const Reading& write : seen.resetControlWrites) {
    writes += (writes.empty() ? "" : ", ") + format("0x%02x", static_cast<unsigned>(write.value));
  }
  return {"reset-service", "the reset service was called", "", {{"port 0xCF9 writes", writes}}};
}

// The low-battery gate waiting for a battery that does not rise: its last pass read the
// voltage below the threshold, then a detected charging source, then waited.
bool waitingForCharge(const Seen& seen, const Wait& open) {
  unsigned code = chargingSourceOf(static_cast<uint8_t>(seen.detectionResult.value));
  return seen.voltage[1].seen && seen.detectionResult.seen && seen.voltage[1].timeNs < seen.detectionResult.timeNs &&
         seen.detectionResult.timeNs < open.startNs && batteryMillivolts(seen) < kBootThresholdMillivolts &&
         code >= 1 && code <= 5 && !seen.pmicSilentSinceNs;
}

StopReason hang(Machine& machine) {
  uint64_t endNs = machine.clock().now();
  std::optional<Wait> open;
  forEachWait(machine.trace(), endNs, [&](const Wait& wait) {
    if (wait.endNs == endNs) {
      open = wait;
    }
  });
  if (!open) {
    return {"hang", "the time bound was reached outside any wait", "", {}};
  }
  std::vector<DecisionInput> inputs = {{"wait", open->label() + ", since " + microseconds(open->startNs)}};
  if (!open->polled.empty()) {
    inputs.push_back({"register polled", open->polled + " last read " + lowerHex(open->lastValue)});
  }
  Seen seen = scan(machine.trace());
  if (waitingForCharge(seen, *open)) {
    inputs.insert(inputs.begin(), {batteryInput(seen), chargerInput(seen)});
    return {"low-battery-charging",
            format("the battery is below %u mV with a charging source: the boot waits for it to rise",
                   kBootThresholdMillivolts),
            "", inputs};
  }
  return {"hang", "a wait that never ended", "", inputs};
}

// The step or callback that had not returned when the boot stopped: a callback runs
// inside a step, so it is the more precise answer.
std::string unfinishedStep(Machine& machine, const BootResult& result) {
  for (const auto& call : machine.pei().callbackCalls()) {
    if (!call.status) {
      return "callback for " + guidName(call.guid);
    }
  }
  for (const StepRecord& step : result.steps) {
    if (!step.status && step.note.empty()) {
      return step.name;
    }
  }
  return "";
}

}  // namespace

std::string StopReason::text() const {
  std::string text = summary;
  if (!step.empty()) {
    text += ", in " + step;
  }
  for (size_t i = 0; i < inputs.size(); i++) {
    text += (i == 0 ? ": " : "; ") + inputs[i].name + " " + inputs[i].value;
  }
  return text;
}

nlohmann::json StopReason::json() const {
  nlohmann::json entry = {{"decision", decision},
                          {"summary", summary},
                          {"step", step},
                          {"inputs", nlohmann::json::array()},
                          {"text", text()}};
  for (const DecisionInput& input : inputs) {
    entry["inputs"].push_back({{"name", input.name}, {"value", input.value}});
  }
  return entry;
}

std::optional<StopReason> explainStop(Machine& machine, const BootResult& result) {
  std::optional<StopReason> reason;
  switch (result.outcome) {
    case Outcome::Handoff: return std::nullopt;
    case Outcome::PowerOff: {
      const std::vector<TraceEntry>& entries = machine.trace().entries();
      // The last module access before the bench's own stop entry is the PM1_CNT write.
      auto last = std::find_if(entries.rbegin(), entries.rend(),
                               [](const TraceEntry& e) { return e.space == Space::Io && e.address == kPm1Control; });
      TraceEntry control = last != entries.rend() ? *last : TraceEntry{};
      reason = powerOff(machine, scan(machine.trace()), control);
      break;
    }
    case Outcome::Reset: reason = reset(machine, scan(machine.trace())); break;
    case Outcome::Hang: reason = hang(machine); break;
    case Outcome::Halt: reason = StopReason{"halt", result.detail, "", {}}; break;
  }
  reason->step = unfinishedStep(machine, result);
  return reason;
}

}  // namespace sim
