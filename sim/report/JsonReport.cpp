/*
 * Gathers everything a boot left behind into one JSON object and writes it in a single go at the
 * end. The helpers each turn one kind of record into JSON, and writeJsonReport calls them and adds
 * the plain fields itself. HOB decoding, hook times, trace counts and the stop reason come from
 * the functions the text report also uses, so both reports rest on the same data. PPI interfaces
 * and HOB bodies are read out of the simulated memory while the report is built, so the machine
 * must still be alive.
 */
#include "report/JsonReport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "base/Text.h"
#include "context/Context.h"
#include "context/Memory.h"
#include "devices/Rtc.h"
#include "machine/Machine.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "report/MtrrMap.h"
#include "report/Report.h"
#include "report/StopReason.h"
#include "report/Waits.h"
#include "trace/TracePrinting.h"

namespace sim {

namespace {

using nlohmann::json;

// Two lower-case digits for each byte in memory order, with no separators; a size of 0 gives an
// empty string. The buffer holds the two digits and the terminator.
std::string hexBytes(const uint8_t* bytes, size_t size) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < size; i++) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// Addresses, lengths and 64-bit register values are hex strings (a JSON number above
// 2^53 loses its low bits in jq or JavaScript).
json wide(uint64_t value) { return hex(value); }

// A status as its name and its 32-bit value: "EFI_NOT_FOUND (0x8000000E)".
json status(const std::optional<EFI_STATUS>& status) {
  // A missing status becomes null, which is how a reader tells a step that did not return from one
  // that returned a code.
  return status ? json(statusName(*status) + " (" + hex(*status, 8) + ")") : json(nullptr);
}

// Dividing as a double keeps the part below a microsecond: 1500 ns gives 1.5.
double inMicroseconds(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// Copies the value out because HOB fields may lie at addresses not aligned for T. The caller must
// know that sizeof(T) bytes are readable at that place.
template <typename T>
T read(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The PPIs whose interface is data rather than operations, with its size.
struct DataPpi {
  const EFI_GUID* guid;
  // Bytes dumped from the start of the interface, two hex digits for each.
  size_t size;
};
const DataPpi kDataPpis[] = {
    {&published::kPlatformPolicyPpi, 0x29},
    {&published::kChipsetConfigPpi, 0x34},
    {&published::kFeatureFlagPpi, 1},
    {&published::kHandoffInfoPpi, 0x44},
};

json ppiJson(Machine& machine, const PeiFoundation::InstalledPpi& ppi) {
  // The substring skips the first character of formatGuid's text and keeps 36, the length of a
  // GUID's 32 digits and 4 hyphens.
  json entry = {{"guid", formatGuid(ppi.guid).substr(1, 36)},
                {"name", guidName(ppi.guid)},
                {"installer", ppi.installer},
                {"time_us", inMicroseconds(ppi.timeNs)},
                {"replaced", ppi.replaced}};
  for (const DataPpi& data : kDataPpis) {
    auto* interface = static_cast<const uint8_t*>(ppi.descriptor->Ppi);
    // The interface pointer's own value serves as its simulated address, which is what isRam
    // takes.
    uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(interface));
    // The bytes are dumped only for a listed GUID whose non-null interface lies wholly in RAM;
    // otherwise the entry has no "interface_hex" key.
    if (*data.guid == ppi.guid && interface != nullptr && machine.memory().isRam(address, data.size)) {
      entry["interface_hex"] = hexBytes(interface, data.size);
    }
  }
  return entry;
}

json hobJson(Machine& machine, const DecodedHob& hob) {
  // "length" is what a resource, allocation or volume covers, else the HOB's own.
  json entry = {
      {"address", wide(hob.address)}, {"type", hob.type}, {"length", wide(hob.length)}, {"hob_length", hob.length}};
  // Catches both kinds of entry that end decodeHobList's walk early. A header outside memory is
  // recorded with length 0, so the length test stops it here, before the address is translated and
  // read.
  if (!machine.memory().isRam(hob.address, hob.length) || hob.length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    entry["corrupt"] = true;
    return entry;
  }
  auto* bytes = static_cast<const uint8_t*>(machine.memory().translate(hob.address));
  switch (hob.type) {
    case published::EFI_HOB_TYPE_GUID_EXTENSION:
      if (hob.length >= sizeof(EFI_HOB_GUID_TYPE)) {
        // The name follows the 8-byte generic header and takes 16 bytes, so the payload starts at
        // 24. A HOB of length 32 has 8 payload bytes, shown as 16 digits.
        EFI_GUID name = read<EFI_GUID>(bytes + 8);
        entry["guid"] = formatGuid(name).substr(1, 36);
        entry["name"] = guidName(name);
        entry["data_hex"] = hexBytes(bytes + 24, hob.length - 24u);
      }
      break;
    case published::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
      // The owner's GUID fills bytes 8 to 23, so the fields start at 24. "length" set above is
      // overwritten with the resource's size; "hob_length" keeps the HOB's own.
      entry["resource_type"] = read<uint32_t>(bytes + 24);
      entry["attribute"] = read<uint32_t>(bytes + 28);
      entry["start"] = wide(read<uint64_t>(bytes + 32));
      entry["length"] = wide(read<uint64_t>(bytes + 40));
      break;
    case published::EFI_HOB_TYPE_MEMORY_ALLOCATION:
      entry["base"] = wide(read<uint64_t>(bytes + 24));
      entry["length"] = wide(read<uint64_t>(bytes + 32));
      entry["memory_type"] = read<uint32_t>(bytes + 40);
      break;
    case published::EFI_HOB_TYPE_FV:
      entry["base"] = wide(read<uint64_t>(bytes + 8));
      entry["length"] = wide(read<uint64_t>(bytes + 16));
      break;
    case published::EFI_HOB_TYPE_CPU:
      entry["memory_space"] = bytes[8];
      entry["io_space"] = bytes[9];
      break;
    case published::EFI_HOB_TYPE_HANDOFF:
      entry["boot_mode"] = read<uint32_t>(bytes + 12);
      // The handoff HOB stores each top before its bottom, so the offsets run top, bottom, free
      // top, free bottom.
      entry["memory_top"] = wide(read<uint64_t>(bytes + 16));
      entry["memory_bottom"] = wide(read<uint64_t>(bytes + 24));
      entry["free_memory_top"] = wide(read<uint64_t>(bytes + 32));
      entry["free_memory_bottom"] = wide(read<uint64_t>(bytes + 40));
      break;
  }
  return entry;
}

uint64_t msr(const CpuState& cpu, uint32_t index) {
  // An MSR with no entry reads as 0. The lookup uses find because the CPU state is const and must
  // not gain an entry.
  auto at = cpu.msrs.find(index);
  return at == cpu.msrs.end() ? 0 : at->second;
}

// Where a step or callback waited: the time its waits cover, and the longest.
void addWaits(json& entry, const WaitSummary& summary) {
  // Without a wait neither key is added, so a reader must take their absence as "did not wait".
  if (summary.longest) {
    entry["waited_us"] = inMicroseconds(summary.waitedNs);
    entry["longest_wait"] = {{"name", summary.longest->label()},
                             {"duration_us", inMicroseconds(summary.longest->endNs - summary.longest->startNs)}};
  }
}

// Hooks and callbacks in call order.
json hooksJson(Machine& machine, const BootResult& result) {
  std::vector<WaitSummary> waits = summarizeWaits(machine.trace(), machine.clock().now(), hookTimes(machine, result));
  // Goes up once for each step and callback, whether it waited or not. After three steps the first
  // callback takes waits[3]; skipping one would give every later hook the wrong wait.
  size_t hook = 0;  // the steps, then the callbacks, as hookTimes gives them
  json hooks = json::array();
  for (const StepRecord& step : result.steps) {
    json entry = {
        {"name", step.name}, {"start_us", inMicroseconds(step.startNs)}, {"end_us", inMicroseconds(step.endNs)}};
    entry["status"] = status(step.status);
    if (!step.note.empty()) {
      entry["note"] = step.note;
    }
    addWaits(entry, waits[hook++]);
    hooks.push_back(entry);
  }
  for (const auto& call : machine.pei().callbackCalls()) {
    json entry = {{"name", "callback for " + guidName(call.guid)},
                  {"start_us", inMicroseconds(call.startNs)},
                  {"end_us", inMicroseconds(call.endNs)}};
    entry["status"] = status(call.status);
    addWaits(entry, waits[hook++]);
    hooks.push_back(entry);
  }
  // Sorting comes last because the waits are paired by position. Being stable, it leaves a step
  // ahead of a callback that started at the same time.
  std::stable_sort(hooks.begin(), hooks.end(), [](const json& a, const json& b) {
    return a["start_us"].get<double>() < b["start_us"].get<double>();
  });
  return hooks;
}

}  // namespace

void writeJsonReport(std::ostream& out, Machine& machine, const BootResult& result) {
  json report;
  report["board"] = machine.board().name;
  report["boot_mode"] = machine.board().bootMode;
  report["outcome"] = outcomeName(result.outcome);
  report["outcome_detail"] = result.detail;
  std::optional<StopReason> reason = explainStop(machine, result);
  // Null after a handoff, for which explainStop gives no reason.
  report["why"] = reason ? reason->json() : json(nullptr);
  report["module"] = machine.module().description();
  report["virtual_time_us"] = inMicroseconds(machine.clock().now());
  if (result.hostNs) {
    report["host_time_ms"] = static_cast<double>(*result.hostNs) / 1e6;
  }
  report["hooks"] = hooksJson(machine, result);

  // Set before the loop so that the key is an empty array, not missing, when nothing was
  // installed.
  report["ppis"] = json::array();
  for (const auto& ppi : machine.pei().ppis()) {
    report["ppis"].push_back(ppiJson(machine, ppi));
  }
  report["notifications"] = json::array();
  for (const auto& n : machine.pei().notifications()) {
    report["notifications"].push_back({{"guid", formatGuid(n.guid).substr(1, 36)},
                                       {"name", guidName(n.guid)},
                                       {"registrant", n.registrant},
                                       {"calls", n.calls}});
  }

  report["hobs"] = json::array();
  for (const DecodedHob& hob : decodeHobList(machine)) {
    report["hobs"].push_back(hobJson(machine, hob));
  }

  const CpuState& cpu = machine.cpu();
  // MSR 0x2FF is the MTRR default type register, which also holds the enable bits.
  json mtrr = {{"def_type", wide(msr(cpu, 0x2FF))}, {"fixed", json::array()}, {"variable", json::array()}};
  for (const FixedRangeMtrr& fixed : kFixedRangeMtrrs) {
    mtrr["fixed"].push_back(wide(msr(cpu, fixed.msr)));
  }
  // The low byte of MSR 0xFE is the number of variable ranges, each a base and mask pair: range 3
  // is at 0x206 and 0x207. If that MSR was never set the list is empty.
  for (uint32_t i = 0; i < (msr(cpu, 0xFE) & 0xFF); i++) {
    mtrr["variable"].push_back({{"base", wide(msr(cpu, 0x200 + 2 * i))}, {"mask", wide(msr(cpu, 0x201 + 2 * i))}});
  }
  report["mtrr"] = mtrr;
  report["memory_map"] = json::array();
  for (const MemoryTypeRange& range : effectiveMemoryMap(cpu)) {
    // "end" is one past the last byte here, while the text report prints the last byte itself.
    report["memory_map"].push_back({{"start", wide(range.start)}, {"end", wide(range.end)}, {"type", range.type}});
  }

  report["cmos_extended"] = json::object();
  for (uint8_t index : machine.rtc().extendedWritten()) {
    char key[8];
    // Padding to two digits keeps the keys in numeric order, since the JSON object sorts them as
    // text.
    std::snprintf(key, sizeof key, "0x%02x", index);
    report["cmos_extended"][key] = machine.rtc().extended().get(index);
  }
  report["pcd"] = json::object();
  // Keys are decimal tokens sorted as text, so 10 comes before 9. A boolean is true when its first
  // byte is not 0; other values are their bytes in stored order.
  for (const auto& [token, value] : machine.pei().others().pcd()) {
    report["pcd"][std::to_string(token)] =
        value.isBoolean ? json(value.bytes[0] != 0) : json(hexBytes(value.bytes.data(), value.bytes.size()));
  }

  TraceCounts counts = countTrace(machine.trace());
  // "operations" counts repeated accesses one by one, while "trace_entries" is the size of the
  // trace with repeats folded.
  report["counters"] = {
      {"i2c_transfers", counts.i2cTransfers},     {"sideband_transactions", counts.sidebandTransactions},
      {"pei_service_calls", counts.serviceCalls}, {"operations", counts.operations},
      {"trace_entries", machine.trace().size()},  {"undecoded_accesses", machine.context().undecodedAccesses()}};
  std::string firstUndecoded = firstUndecodedAccess(machine.trace());
  report["first_undecoded_access"] = firstUndecoded.empty() ? json(nullptr) : json(firstUndecoded);
  // dump builds the whole text before any of it reaches the stream. It throws on a string that is
  // not valid UTF-8, so names and notes put into the report must be.
  out << report.dump(2) << '\n';
}

}  // namespace sim
