// The boot as a Chrome trace-event file (docs/report.md): one named track per kind of
// activity, every event with its arguments, on the virtual time axis.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string_view>

#include "base/Text.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"
#include "report/JsonReport.h"
#include "report/Report.h"
#include "report/StopReason.h"
#include "report/Waits.h"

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
  kFirstI2cBus,  // one track per bus from here
};

std::string statusText(const std::optional<EFI_STATUS>& status) {
  return status ? statusName(*status) : "did not return";
}

// Events are written one per line; times are exact decimals of microseconds from the
// virtual nanoseconds, so that a slice that ends where the next begins never overlaps it.
class Events {
 public:
  explicit Events(std::ostream& out) : out_(out) {}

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
  void metadata(const char* what, int track, const std::string& name) {
    write({{"name", what}, {"ph", "M"}, {"pid", 1}, {"tid", track}, {"args", {{"name", name}}}}, std::nullopt,
          std::nullopt);
  }
  void finish() { out_ << (first_ ? "{\"traceEvents\":[" : "\n") << "],\"displayTimeUnit\":\"ms\"}\n"; }

 private:
  static std::string microseconds(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, ns / 1000, ns % 1000);
    return text;
  }
  void write(const json& event, std::optional<uint64_t> tsNs, std::optional<uint64_t> durNs) {
    std::string body = event.dump();
    std::string times;
    if (tsNs) {
      times += "\"ts\":" + microseconds(*tsNs) + ",";
    }
    if (durNs) {
      times += "\"dur\":" + microseconds(*durNs) + ",";
    }
    out_ << (first_ ? "{\"traceEvents\":[\n" : ",\n") << '{' << times << body.substr(1);
    first_ = false;
  }
  std::ostream& out_;
  bool first_ = true;
};

json waitArgs(const Wait& wait) {
  json args = {{"passes", wait.passes}, {"each", wait.each}};
  if (!wait.polled.empty()) {
    args["register"] = wait.polled;
    args["value"] = lowerHex(wait.lastValue);
  }
  return args;
}

// The accesses one by one: I2C transfers on the track of their bus (from the module's
// first command to the controller to the end on the wire), sideband transactions, PEI
// services (until the module's next access).
void writeAccesses(Events& events, const Trace& trace, uint64_t endNs, std::set<uint32_t>& buses) {
  std::map<uint32_t, uint64_t> firstCommandNs;  // per bus, since its last transfer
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
  std::map<uint32_t, uint64_t> lastEndNs;  // per bus
  Trace::Reader reader(trace.entries());
  while (const TraceEntry* e = reader.next()) {
    if (e->space != Space::I2c) {
      endService(e->timeNs);
    }
    switch (e->space) {
      case Space::Mmio: {
        // A command to a controller's DATA_COMMAND register begins a transfer.
        unsigned bus = 0;
        char rest = 0;
        if (e->write && e->name != nullptr && std::sscanf(e->name, "I2C%u.DATA_COMMAN%c", &bus, &rest) == 2 &&
            rest == 'D') {
          firstCommandNs.emplace(bus, e->timeNs);
        }
        break;
      }
      case Space::I2c: {
        uint32_t bus = e->i2c() != nullptr ? e->i2c()->bus : 0;
        auto first = firstCommandNs.find(bus);
        uint64_t startNs = first != firstCommandNs.end() ? std::min(first->second, e->timeNs) : e->timeNs;
        if (first != firstCommandNs.end()) {
          firstCommandNs.erase(first);
        }
        // One transfer at a time on a bus.
        startNs = std::max(startNs, lastEndNs[bus]);
        uint64_t transferEndNs = lastEndNs[bus] = std::max(startNs, e->timeNs);
        buses.insert(bus);
        events.slice(e->name != nullptr ? e->name : "transfer", "i2c", kFirstI2cBus + static_cast<int>(bus), startNs,
                     transferEndNs,
                     {{"direction", e->write ? "write" : "read"},
                      {"value", lowerHex(e->value)},
                      {"ack", e->i2c() != nullptr && e->i2c()->acknowledged},
                      {"frame", std::string(e->detail)}});
        break;
      }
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

}  // namespace

void writeTimeline(std::ostream& out, Machine& machine, const BootResult& result,
                   std::span<const GuestCall> guestCalls) {
  Events events(out);
  uint64_t endNs = machine.clock().now();
  events.metadata("process_name", 0, "peiboard: " + machine.board().name);
  std::set<uint32_t> buses;
  events.metadata("thread_name", kSteps, "steps and callbacks");
  events.metadata("thread_name", kPpis, "PPIs installed");
  events.metadata("thread_name", kStalls, "waits: Stall");
  events.metadata("thread_name", kSpins, "waits: busy-wait spins");
  events.metadata("thread_name", kServices, "PEI services");
  events.metadata("thread_name", kSideband, "sideband transactions");

  for (const StepRecord& step : result.steps) {
    json args = {{"status", statusText(step.status)}};
    if (!step.note.empty()) {
      args["note"] = step.note;
    }
    events.slice(step.name, "step", kSteps, step.startNs, std::max(step.endNs, step.startNs), args);
  }
  for (const auto& call : machine.pei().callbackCalls()) {
    events.slice("callback for " + guidName(call.guid), "callback", kSteps, call.startNs,
                 std::max(call.endNs, call.startNs), {{"status", statusText(call.status)}});
  }
  for (const auto& ppi : machine.pei().ppis()) {
    events.instant(
        "install " + guidName(ppi.guid), "ppi", kPpis, ppi.timeNs,
        {{"guid", formatGuid(ppi.guid).substr(1, 36)}, {"installer", ppi.installer}, {"replaced", ppi.replaced}},
        false);
  }
  for (const Wait& wait : findWaits(machine.trace(), endNs)) {
    events.slice(wait.label(), "wait", wait.kind == Wait::Kind::Stall ? kStalls : kSpins, wait.startNs, wait.endNs,
                 waitArgs(wait));
  }
  writeAccesses(events, machine.trace(), endNs, buses);
  if (!guestCalls.empty()) {
    writeGuestCalls(events, guestCalls);
  }
  for (uint32_t bus : buses) {
    events.metadata("thread_name", kFirstI2cBus + static_cast<int>(bus), "I2C bus " + std::to_string(bus));
  }
  json outcome = {{"outcome", outcomeName(result.outcome)}, {"detail", result.detail}};
  if (std::optional<StopReason> reason = explainStop(machine, result)) {
    outcome["why"] = reason->json();
  }
  events.instant(std::string("outcome: ") + outcomeName(result.outcome), "outcome", kSteps, endNs, outcome, true);
  events.finish();
}

}  // namespace sim
