#include "report/HtmlReport.h"

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <queue>
#include <string_view>
#include <tuple>

#include "base/Text.h"
#include "context/Context.h"
#include "context/Memory.h"
#include "context/MemoryMap.h"
#include "devices/Pmic.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"
#include "report/MtrrMap.h"
#include "report/Report.h"
#include "report/StopReason.h"
#include "report/Waits.h"

namespace sim {

namespace {

using nlohmann::json;

// The page draws the longest waits, lists the first transfers of each device and
// plots at most so many points of a series: a ten-minute charging wait makes millions
// of each.
constexpr size_t kWaitsDrawn = 300;
constexpr size_t kTransfersListed = 100;
constexpr size_t kTransferTicks = 1000;
constexpr size_t kPlotPoints = 2000;

// Addresses as hex strings: a JSON number above 2^53 would lose its low bits.
json addressRange(uint64_t start, uint64_t end, const std::string& label) {
  return {{"start", hex(start)}, {"end", hex(end)}, {"label", label}};
}

// The part of a register name before its first dot: the device or block it belongs to.
std::string_view blockOf(const char* name) {
  std::string_view text = name == nullptr ? "" : name;
  return text.substr(0, text.find('.'));
}

json stepsJson(Machine& machine, const BootResult& result) {
  std::vector<WaitSummary> waits = summarizeWaits(machine.trace(), machine.clock().now(), hookTimes(machine, result));
  size_t hook = 0;  // the steps, then the callbacks, as hookTimes gives them
  json steps = json::array();
  auto add = [&](const std::string& name, const std::string& status, uint64_t startNs, uint64_t endNs) {
    const WaitSummary& summary = waits[hook++];
    steps.push_back({{"name", name},
                     {"status", status},
                     {"start_ns", startNs},
                     {"end_ns", endNs},
                     {"waits", summary.count},
                     {"waited_ns", summary.waitedNs}});
  };
  for (const StepRecord& step : result.steps) {
    add(step.name, stepStatus(step), step.startNs, step.endNs);
  }
  for (const auto& call : machine.pei().callbackCalls()) {
    add("callback for " + guidName(call.guid), call.status ? statusName(*call.status) : "did not return", call.startNs,
        call.endNs);
  }
  return steps;
}

// The longest waits, in the order they began, and how many there were in all.
json waitsJson(Machine& machine) {
  auto longer = [](const Wait& a, const Wait& b) { return a.endNs - a.startNs > b.endNs - b.startNs; };
  std::priority_queue<Wait, std::vector<Wait>, decltype(longer)> longest(longer);
  uint64_t count = 0;
  forEachWait(machine.trace(), machine.clock().now(), [&](const Wait& wait) {
    count++;
    longest.push(wait);
    if (longest.size() > kWaitsDrawn) {
      longest.pop();
    }
  });
  std::vector<Wait> drawn;
  for (; !longest.empty(); longest.pop()) {
    drawn.push_back(longest.top());
  }
  std::sort(drawn.begin(), drawn.end(), [](const Wait& a, const Wait& b) { return a.startNs < b.startNs; });
  json waits = json::array();
  for (const Wait& wait : drawn) {
    waits.push_back({{"start_ns", wait.startNs}, {"end_ns", wait.endNs}, {"label", wait.label()}});
  }
  return {{"count", count}, {"drawn", waits}};
}

// Each memory-mapped window named by the blocks whose registers the trace names in it.
json mmioWindows(Machine& machine) {
  std::vector<RangeSpace::Window> windows = machine.context().mmio().windows();
  std::vector<std::string> names(windows.size());
  for (const TraceEntry& entry : machine.trace().entries()) {
    if (entry.space != Space::Mmio || entry.name == nullptr) {
      continue;
    }
    auto at = std::find_if(windows.begin(), windows.end(), [&](const RangeSpace::Window& w) {
      return entry.address >= w.base && entry.address - w.base < w.size;
    });
    if (at == windows.end()) {
      continue;
    }
    std::string block(blockOf(entry.name));
    std::string& name = names[at - windows.begin()];
    if (name.find(block) == std::string::npos) {
      name += (name.empty() ? "" : ", ") + block;
    }
  }
  json ranges = json::array();
  for (size_t i = 0; i < windows.size(); i++) {
    ranges.push_back(addressRange(windows[i].base, uint64_t{windows[i].base} + windows[i].size,
                                  names[i].empty() ? "not reached" : names[i]));
  }
  return ranges;
}

json memoryLanes(Machine& machine, const std::vector<DecodedHob>& hobs) {
  json ram = json::array({addressRange(PhysicalMemory::kRamBase, pei_layout::kMemoryTop, "PEI memory"),
                          addressRange(pei_layout::kBoardRamBase, pei_layout::kBoardRamEnd, "board RAM")});
  json hobRanges = json::array();
  for (const DecodedHob& hob : hobs) {
    if (hob.range) {
      hobRanges.push_back(addressRange(hob.range->start, hob.range->start + hob.range->length, hob.summary));
    }
  }
  json types = json::array();
  for (const MemoryTypeRange& range : effectiveMemoryMap(machine.cpu())) {
    types.push_back(addressRange(range.start, range.end, range.type));
  }
  json flash =
      json::array({addressRange(PhysicalMemory::kBelowFlashBase, PhysicalMemory::kFlashBase, "below the flash window"),
                   addressRange(PhysicalMemory::kFlashBase,
                                uint64_t{PhysicalMemory::kFlashBase} + PhysicalMemory::kFlashSize, "flash window")});
  return json::array({{{"id", "ram"}, {"name", "RAM"}, {"ranges", ram}},
                      {{"id", "hobs"}, {"name", "HOB ranges"}, {"ranges", hobRanges}},
                      {{"id", "mtrr"}, {"name", "memory types (MTRRs)"}, {"ranges", types}},
                      {{"id", "flash"}, {"name", "flash"}, {"ranges", flash}},
                      {{"id", "mmio"}, {"name", "MMIO windows"}, {"ranges", mmioWindows(machine)}}});
}

// A value over virtual time, one point where it changes, at most kPlotPoints of them.
struct Series {
  std::string name, unit;
  std::vector<std::pair<uint64_t, uint64_t>> points;

  void add(uint64_t timeNs, uint64_t value) {
    if (points.empty() || points.back().second != value) {
      points.emplace_back(timeNs, value);
    }
  }
  json toJson(uint64_t endNs) const {
    json drawn = json::array();
    size_t stride = points.size() / kPlotPoints + 1;
    for (size_t i = 0; i < points.size(); i += stride) {
      drawn.push_back({points[i].first, points[i].second});
    }
    // The value holds to the end of the boot.
    drawn.push_back({endNs, points.back().second});
    return {{"name", name}, {"unit", unit}, {"points", drawn}};
  }
};

// One device's transfers.
struct DeviceTraffic {
  std::string name;
  uint64_t reads = 0, writes = 0, unacknowledged = 0;
  json listed = json::array();
  json ticks = json::array();
};

// The I2C traffic of each device ("i2c"), and from the same reads the battery voltage
// ("battery": a converter's result registers) and the charging state ("charger": the
// source a type-5 PMIC detected, the external charger's registers), as the module read
// them.
void addI2cTraffic(Machine& machine, json& page) {
  std::map<std::pair<uint8_t, uint16_t>, DeviceTraffic> devices;
  std::map<std::string, Series> battery, charger;
  // The bytes of each converter's result read since its last whole reading.
  struct ConverterRead {
    std::optional<uint8_t> high, low;
  };
  std::map<std::string, ConverterRead> converterReads;
  Trace::Reader reader(machine.trace().entries(), true);
  while (const TraceEntry* entry = reader.next()) {
    const I2cTransfer* transfer = entry->i2c();
    if (transfer == nullptr) {
      continue;
    }
    DeviceTraffic& device = devices[{transfer->bus, transfer->target}];
    uint64_t times = uint64_t{entry->repeat} + 1;
    // A device that answers is named by its model; before, the bus names none.
    if (transfer->acknowledged || device.name.empty()) {
      device.name = blockOf(entry->name);
    }
    (entry->write ? device.writes : device.reads) += times;
    device.unacknowledged += transfer->acknowledged ? 0 : times;
    if (device.listed.size() < kTransfersListed) {
      device.listed.push_back({{"t_ns", entry->timeNs},
                               {"dir", entry->write ? "w" : "r"},
                               {"register", hex(entry->address, 2)},
                               {"name", entry->name == nullptr ? "" : entry->name},
                               {"value", hex(entry->value, 2)},
                               {"acknowledged", transfer->acknowledged},
                               {"times", times}});
    }
    if (device.ticks.size() < kTransferTicks) {
      device.ticks.push_back(entry->timeNs);
    }
    if (entry->write || !transfer->acknowledged || entry->name == nullptr) {
      continue;
    }
    std::string_view name = entry->name;
    for (const BatteryVoltageRegisters& result : kBatteryVoltageRegisters) {
      if (name != result.high && name != result.low) {
        continue;
      }
      // A reading is both bytes, in whichever order the module read them.
      ConverterRead& read = converterReads[result.high];
      (name == result.high ? read.high : read.low) = static_cast<uint8_t>(entry->value);
      if (read.high && read.low) {
        Series& series = battery[result.high];
        series.name = std::string(name.substr(0, name.rfind('_'))) + " (battery voltage)";
        series.unit = "mV";
        series.add(entry->timeNs, result.millivolts(*read.high, *read.low));
        read = {};
      }
    }
    if (name == kChargingSourceRegister) {
      Series& series = charger[entry->name];
      series.name = "charging source detected (" + std::string(name) + " bits 7..5)";
      series.add(entry->timeNs, chargingSourceOf(static_cast<uint8_t>(entry->value)));
    } else if (blockOf(entry->name) == kChargerName) {
      Series& series = charger[entry->name];
      series.name = std::string(name);
      series.add(entry->timeNs, entry->value);
    }
  }
  uint64_t endNs = machine.clock().now();
  page["battery"] = json::array();
  for (const auto& [name, series] : battery) {
    page["battery"].push_back(series.toJson(endNs));
  }
  page["charger"] = json::array();
  for (const auto& [name, series] : charger) {
    page["charger"].push_back(series.toJson(endNs));
  }
  page["i2c"] = json::array();
  for (auto& [where, device] : devices) {
    page["i2c"].push_back({{"bus", where.first},
                           {"address", hex(where.second, 2)},
                           {"name", device.name},
                           {"reads", device.reads},
                           {"writes", device.writes},
                           {"unacknowledged", device.unacknowledged},
                           {"listed", std::move(device.listed)},
                           {"ticks", std::move(device.ticks)}});
  }
}

}  // namespace

json htmlBootData(Machine& machine, const BootResult& result) {
  const Board& board = machine.board();
  std::vector<DecodedHob> hobs = decodeHobList(machine);
  std::optional<StopReason> why = explainStop(machine, result);
  json page = {{"board", board.name},
               {"description", board.description},
               {"boot_mode", hex(board.bootMode, 2)},
               {"module", machine.module().description()},
               {"outcome", outcomeName(result.outcome)},
               {"headline", reportHeadline(machine, result)},
               // Why the boot ended as it did, where the report can say: drawn apart from
               // the headline.
               {"why", why ? json(why->text()) : json(nullptr)},
               {"end_ns", machine.clock().now()},
               {"steps", stepsJson(machine, result)},
               {"waits", waitsJson(machine)},
               {"memory", memoryLanes(machine, hobs)}};
  addI2cTraffic(machine, page);
  page["hobs"] = json::array();
  for (const DecodedHob& hob : hobs) {
    page["hobs"].push_back(
        {{"address", hex(hob.address, 8)}, {"length", hob.length}, {"summary", hob.summary}, {"details", hob.details}});
  }
  page["ppis"] = json::array();
  for (const auto& ppi : machine.pei().ppis()) {
    page["ppis"].push_back({{"name", guidName(ppi.guid)},
                            {"guid", formatGuid(ppi.guid)},
                            {"installer", ppi.installer},
                            {"t_ns", ppi.timeNs},
                            {"replaced", ppi.replaced}});
  }
  return page;
}

void writeHtmlReport(std::ostream& out, Machine& machine, const BootResult& result) {
  writeHtmlPage(out, {{"boots", json::array({htmlBootData(machine, result)})}});
}

}  // namespace sim
