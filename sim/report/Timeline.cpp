// The boot as a Chrome trace-event file (docs/report.md): one named track per kind of
// activity, every event with its arguments, on the virtual time axis.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/Text.h"
#include "devices/Pmic.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"
#include "report/JsonReport.h"
#include "report/Report.h"
#include "report/StopReason.h"
#include "report/Waits.h"
#include "trace/TracePrinting.h"

namespace sim {

namespace {

using nlohmann::json;

enum Track : int {
  kSteps = 1,
  kPpis,
  kStalls,
  kSpins,
  kServices,
  kSideband,
  kGuestCalls,
  kDeviceValues,
  kFirstNamedTrack,  // the I2C buses and the register writes, numbered as they come
};

std::string statusText(const std::optional<EFI_STATUS>& status) {
  return status ? statusName(*status) : "did not return";
}

// Events are written one per line; times are exact decimals of microseconds from the
// virtual nanoseconds, so that a slice that ends where the next begins never overlaps it.
// Without a stream the events are only counted, up to a limit: the event past it throws
// PastTheLimit, since a long wait stands for millions of them.
struct PastTheLimit {};

class Events {
 public:
  explicit Events(std::ostream& out) : out_(&out) {}
  explicit Events(uint64_t limit) : out_(nullptr), limit_(limit) {}

  void slice(const std::string& name, const char* category, int track, uint64_t startNs, uint64_t endNs, json args) {
    write({{"name", name}, {"cat", category}, {"ph", "X"}, {"pid", 1}, {"tid", track}, {"args", std::move(args)}},
          startNs, endNs - startNs);
  }
  // An instant on its track, or across the whole timeline.
  void instant(const std::string& name, const char* category, int track, uint64_t atNs, json args, bool global) {
    write({{"name", name},
           {"cat", category},
           {"ph", "i"},
           {"s", global ? "g" : "t"},
           {"pid", 1},
           {"tid", track},
           {"args", std::move(args)}},
          atNs, std::nullopt);
  }
  // A value from atNs on: each argument is a series of the counter.
  void counter(const std::string& name, int track, uint64_t atNs, json args) {
    write({{"name", name}, {"cat", "device"}, {"ph", "C"}, {"pid", 1}, {"tid", track}, {"args", std::move(args)}}, atNs,
          std::nullopt);
  }
  void metadata(const char* what, int track, const std::string& name) {
    write({{"name", what}, {"ph", "M"}, {"pid", 1}, {"tid", track}, {"args", {{"name", name}}}}, std::nullopt,
          std::nullopt);
  }
  // The track of this name, named in the timeline when it first comes.
  int track(const std::string& name) {
    auto [named, added] = namedTracks_.try_emplace(name, kFirstNamedTrack + static_cast<int>(namedTracks_.size()));
    if (added) {
      metadata("thread_name", named->second, name);
    }
    return named->second;
  }
  void finish() {
    if (out_ != nullptr) {
      *out_ << (count_ == 0 ? "{\"traceEvents\":[" : "\n") << "],\"displayTimeUnit\":\"ms\"}\n";
    }
  }
  uint64_t count() const { return count_; }

 private:
  static std::string microseconds(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, ns / 1000, ns % 1000);
    return text;
  }
  void write(const json& event, std::optional<uint64_t> tsNs, std::optional<uint64_t> durNs) {
    if (out_ == nullptr && count_ == limit_) {
      throw PastTheLimit{};
    }
    if (out_ != nullptr) {
      std::string body = event.dump();
      std::string times;
      if (tsNs) {
        times += "\"ts\":" + microseconds(*tsNs) + ",";
      }
      if (durNs) {
        times += "\"dur\":" + microseconds(*durNs) + ",";
      }
      *out_ << (count_ == 0 ? "{\"traceEvents\":[\n" : ",\n") << '{' << times << body.substr(1);
    }
    count_++;
  }
  std::ostream* out_;
  uint64_t limit_ = 0;
  uint64_t count_ = 0;
  std::map<std::string, int> namedTracks_;
};

json waitArgs(const Wait& wait) {
  json args = {{"passes", wait.passes}, {"each", wait.each}};
  if (!wait.polled.empty()) {
    args["register"] = wait.polled;
    args["value"] = lowerHex(wait.lastValue);
  }
  return args;
}

// The steps of the flow and the notification callbacks they fired, one track in order
// of their start: a callback runs inside the step that installed its PPI.
void writeSteps(Events& events, Machine& machine, const BootResult& result) {
  struct Slice {
    std::string name;
    const char* category;
    uint64_t startNs, endNs;
    json args;
  };
  std::vector<Slice> slices;
  for (const StepRecord& step : result.steps) {
    json args = {{"status", statusText(step.status)}};
    if (!step.note.empty()) {
      args["note"] = step.note;
    }
    slices.push_back({step.name, "step", step.startNs, std::max(step.endNs, step.startNs), args});
  }
  for (const auto& call : machine.pei().callbackCalls()) {
    slices.push_back({"callback for " + guidName(call.guid),
                      "callback",
                      call.startNs,
                      std::max(call.endNs, call.startNs),
                      {{"status", statusText(call.status)}}});
  }
  // Of two slices that begin together, the one that holds the other comes first.
  std::stable_sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) {
    return std::tuple(a.startNs, b.endNs) < std::tuple(b.startNs, a.endNs);
  });
  for (Slice& slice : slices) {
    events.slice(slice.name, slice.category, kSteps, slice.startNs, slice.endNs, std::move(slice.args));
  }
}

// In order of time: the database lists a re-installed PPI beside the one it replaced.
void writePpis(Events& events, Machine& machine) {
  std::vector<PeiFoundation::InstalledPpi> ppis = machine.pei().ppis();
  std::stable_sort(ppis.begin(), ppis.end(), [](const auto& a, const auto& b) { return a.timeNs < b.timeNs; });
  for (const auto& ppi : ppis) {
    events.instant(
        "install " + guidName(ppi.guid), "ppi", kPpis, ppi.timeNs,
        {{"guid", formatGuid(ppi.guid).substr(1, 36)}, {"installer", ppi.installer}, {"replaced", ppi.replaced}},
        false);
  }
}

void writeWaits(Events& events, const Trace& trace, uint64_t endNs) {
  for (const Wait& wait : findWaits(trace, endNs)) {
    events.slice(wait.label(), "wait", wait.kind == Wait::Kind::Stall ? kStalls : kSpins, wait.startNs, wait.endNs,
                 waitArgs(wait));
  }
}

// The accesses one by one: I2C transfers on the track of their bus, for their time on
// the wire; sideband transactions; PEI services (until the module's next access).
void writeAccesses(Events& events, const Trace& trace, uint64_t endNs) {
  std::optional<TraceEntry> service;
  auto endService = [&](uint64_t atNs) {
    if (service) {
      json args = {{"status", statusName(static_cast<EFI_STATUS>(service->value))}};
      if (!service->detail.empty()) {
        args["detail"] = std::string(service->detail);
      }
      events.slice(service->name, "pei", kServices, service->timeNs, atNs, args);
      service.reset();
    }
  };
  Trace::Reader reader(trace.entries());
  while (const TraceEntry* e = reader.next()) {
    if (e->space != Space::I2c) {
      endService(e->timeNs);
    }
    switch (e->space) {
      case Space::I2c:
        if (const I2cTransfer* transfer = e->i2c()) {
          events.slice(e->name != nullptr ? e->name : "transfer", "i2c",
                       events.track("I2C bus " + std::to_string(transfer->bus)), e->timeNs - transfer->wireNs,
                       e->timeNs,
                       {{"direction", e->write ? "write" : "read"},
                        {"value", lowerHex(e->value)},
                        {"ack", transfer->acknowledged},
                        {"frame", std::string(e->detail)}});
        }
        break;
      case Space::MessageBus:
        if (e->sideband() != nullptr) {  // a transaction, not a note of the unit's
          events.instant(e->name != nullptr ? e->name : "transaction", "sideband", kSideband, e->timeNs,
                         {{"direction", e->write ? "write" : "read"},
                          {"register", lowerHex(e->address)},
                          {"value", lowerHex(e->value)},
                          {"detail", std::string(e->detail)}},
                         false);
        }
        break;
      case Space::Service:
        if (e->name != nullptr) {
          service = *e;
        }
        break;
      default: break;
    }
  }
  endService(endNs);
}

// The calls of the image's code on the emulated processor, a slice each, nested as
// they were made.
void writeGuestCalls(Events& events, std::span<const GuestCall> calls) {
  events.metadata("thread_name", kGuestCalls, "calls of the image's code");
  for (const GuestCall& call : calls) {
    json args = {{"depth", call.depth}, {"calls", call.calls}, {"instructions", call.instructions}};
    if (call.callsNotShown != 0) {
      args["calls_not_shown"] = call.callsNotShown;
    }
    events.slice(call.function, "guest", kGuestCalls, call.startNs, call.endNs, args);
  }
}

// The track of a register write: the device its register's name begins with
// ("RTC.CMOS_40"), the device on the I2C bus, or else the space.
std::string writeTrack(const TraceEntry& e) {
  if (const I2cTransfer* transfer = e.i2c()) {
    return format("writes: I2C bus %u addr 0x%02x", transfer->bus, transfer->target);
  }
  std::string_view name = e.name != nullptr ? e.name : "";
  size_t dot = name.find('.');
  if (dot != std::string_view::npos) {
    return "writes: " + std::string(name.substr(0, dot));
  }
  return std::string("writes: ") + spaceName(e.space);
}

// Each write to a register as an instant named by the register.
void writeRegisterWrites(Events& events, const Trace& trace) {
  Trace::Reader reader(trace.entries());
  while (const TraceEntry* e = reader.next()) {
    bool registerSpace = e->space == Space::Mmio || e->space == Space::Io || e->space == Space::Msr ||
                         e->space == Space::ControlRegister || e->space == Space::I2c;
    if (!e->write || !registerSpace) {
      continue;
    }
    json args = {{"address", lowerHex(e->address)}, {"value", lowerHex(e->value)}, {"width", e->width}};
    events.instant(e->name != nullptr ? e->name : lowerHex(e->address), "write", events.track(writeTrack(*e)),
                   e->timeNs, std::move(args), false);
  }
}

// The battery as its model had it, a counter each for its voltage and what is plugged.
void writeDeviceValues(Events& events, Machine& machine, uint64_t endNs) {
  std::optional<uint8_t> source;
  for (const Battery::Reading& reading : machine.pmic().battery().readings(endNs)) {
    events.counter("battery voltage", kDeviceValues, reading.timeNs, {{"mV", reading.millivolts}});
    if (reading.source != source) {
      events.counter("charging source", kDeviceValues, reading.timeNs, {{"code", reading.source}});
      source = reading.source;
    }
  }
}

void writeEvents(Events& events, Machine& machine, const BootResult& result, std::span<const GuestCall> guestCalls) {
  uint64_t endNs = machine.clock().now();
  events.metadata("process_name", 0, "peiboard: " + machine.board().name);
  events.metadata("thread_name", kSteps, "steps and callbacks");
  events.metadata("thread_name", kPpis, "PPIs installed");
  events.metadata("thread_name", kStalls, "waits: Stall");
  events.metadata("thread_name", kSpins, "waits: busy-wait spins");
  events.metadata("thread_name", kServices, "PEI services");
  events.metadata("thread_name", kSideband, "sideband transactions");
  events.metadata("thread_name", kDeviceValues, "device values");
  writeSteps(events, machine, result);
  writePpis(events, machine);
  writeWaits(events, machine.trace(), endNs);
  writeAccesses(events, machine.trace(), endNs);
  writeRegisterWrites(events, machine.trace());
  writeDeviceValues(events, machine, endNs);
  if (!guestCalls.empty()) {
    writeGuestCalls(events, guestCalls);
  }
  json outcome = {{"outcome", outcomeName(result.outcome)}, {"detail", result.detail}};
  if (std::optional<StopReason> reason = explainStop(machine, result)) {
    outcome["why"] = reason->json();
  }
  events.instant(std::string("outcome: ") + outcomeName(result.outcome), "outcome", kSteps, endNs, outcome, true);
  events.finish();
}

}  // namespace

uint64_t timelineEvents(Machine& machine, const BootResult& result, uint64_t limit,
                        std::span<const GuestCall> guestCalls) {
  Events events(limit);
  try {
    writeEvents(events, machine, result, guestCalls);
  } catch (const PastTheLimit&) {
    return limit + 1;
  }
  return events.count();
}

void writeTimeline(std::ostream& out, Machine& machine, const BootResult& result,
                   std::span<const GuestCall> guestCalls) {
  Events events(out);
  writeEvents(events, machine, result, guestCalls);
}

}  // namespace sim
