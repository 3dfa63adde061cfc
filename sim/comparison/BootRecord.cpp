#include "comparison/BootRecord.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "base/Text.h"
#include "context/Context.h"
#include "context/Memory.h"
#include "devices/Rtc.h"
#include "emu/Interfaces.h"
#include "emu/Traps.h"
#include "machine/Machine.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"
#include "pi/PublishedValues.h"
#include "report/JsonReport.h"

namespace sim {

namespace {

using nlohmann::json;

constexpr std::string_view kPmTimerName = "ACPI.PM_TMR";

// Values as both builds of the module can agree on them. Both boots are recorded with
// one table, the symbols of the host build's module and of the image's: a value that
// lies in either reads as the symbol it lies in, whichever boot holds it. So a value
// the two boots hold alike never differs (a TSC reading that happens to fall in the
// image), and a pointer to one object of the module, which each build places apart,
// compares equal; a pointer to another object, or another offset in it, does not.
// Shown, such a value also gives its number. A function of the bench reads as the
// bench's function it is, the trap the image holds for it included.
class Normalizer {
 public:
  enum class Form { Compared, Shown };
  Normalizer(Machine& machine, const SymbolTable& module, Form form)
      : memory_(machine.memory()), module_(module), form_(form) {}

  // A value that may be a pointer into the module, or to a function of the bench (an
  // operation of another module), which each run holds at an address of its own.
  std::string value(uint64_t value) const {
    if (value <= UINT32_MAX) {
      if (auto symbol = module_.describe(static_cast<uint32_t>(value))) {
        return symbolic(static_cast<uint32_t>(value), *symbol);
      }
      if (auto native = benchFunctionAt(static_cast<uint32_t>(value))) {
        auto name = hostSymbols().describe(static_cast<uint32_t>(*native));
        return "(bench code" + (name ? " " + *name : std::string()) + ")";
      }
    }
    return hex(value);
  }

  // A pointer: into the module, the simulated memory, or the bench's own.
  std::string pointer(const void* pointer) const {
    auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
    if (auto symbol = module_.describe(address)) {
      return symbolic(address, *symbol);
    }
    if (pointer == nullptr || memory_.isRam(address)) {
      return hex(address);
    }
    return "(bench memory)";
  }

  // The hexadecimal numbers of a text (a service call's arguments).
  std::string text(std::string_view text) const {
    static const std::regex number("0x[0-9a-fA-F]+");
    std::string out;
    std::string input(text);
    auto last = input.cbegin();
    for (std::sregex_iterator it(input.begin(), input.end(), number), end; it != end; ++it) {
      out.append(last, input.cbegin() + it->position());
      out += value(std::stoull(it->str(), nullptr, 16));
      last = input.cbegin() + it->position() + it->length();
    }
    out.append(last, input.cend());
    return out;
  }

  // Memory as 32-bit words, each a possible pointer.
  std::string words(const uint8_t* bytes, size_t size) const {
    std::string out;
    for (size_t at = 0; at < size; at += 4) {
      uint32_t word = 0;
      std::memcpy(&word, bytes + at, std::min<size_t>(4, size - at));
      out += (at == 0 ? "" : " ") + value(word);
    }
    return out;
  }

 private:
  std::string symbolic(uint32_t address, const std::string& symbol) const {
    return form_ == Form::Shown ? hex(address) + " (&" + symbol + ")" : "&" + symbol;
  }

  PhysicalMemory& memory_;
  const SymbolTable& module_;
  Form form_;
};

// The accesses of a trace that meet every filter, each line numbered once in its list.
template <typename Shown, typename Compared>
void recordAccesses(BootRecord& record, const Trace& trace, const std::vector<TraceFilter>& filters, Shown shown,
                    Compared compared) {
  std::unordered_map<std::string, uint32_t> textNumbers, keyNumbers;
  auto number = [](std::unordered_map<std::string, uint32_t>& numbers, std::vector<std::string>& texts,
                   std::string text) {
    auto [at, added] = numbers.emplace(std::move(text), static_cast<uint32_t>(texts.size()));
    if (added) {
      texts.push_back(at->first);
    }
    return at->second;
  };
  Trace::Reader reader(trace.entries());
  while (const TraceEntry* e = reader.next()) {
    if (e->space == Space::Bench && e->name != nullptr && std::string_view(e->name) == "step") {
      record.steps.emplace_back(record.lines.size(), std::string(e->detail));
    }
    if (!meetsEvery(filters, *e)) {
      continue;
    }
    record.lines.push_back(number(textNumbers, record.texts, shown(*e)));
    record.keys.push_back(number(keyNumbers, record.compared, compared(*e)));
    record.times.push_back(e->timeNs);
  }
}

// The bus fields a device decoded from the access, compared with the rest of it.
std::string decodedFields(const TraceEntry& e) {
  if (const I2cTransfer* transfer = e.i2c()) {
    return "i2c " + std::to_string(transfer->bus) + ":" + hex(transfer->target) +
           (transfer->acknowledged ? " ack" : " nack");
  }
  if (const SidebandTransaction* transaction = e.sideband()) {
    return "sideband port " + hex(transaction->port) + " opcode " + hex(transaction->opcode) + " bytes " +
           hex(transaction->byteEnables);
  }
  return "-";
}

// Every field of an access but its time.
std::string everyField(const TraceEntry& e, const Normalizer& normal) {
  char head[48];
  std::snprintf(head, sizeof head, "%s %s w%u ", spaceName(e.space), e.write ? "write" : "read", e.width);
  return head + normal.value(e.address) + " = " + normal.value(e.value) + " " + (e.name != nullptr ? e.name : "-") +
         " pci " + hex(e.pci) + " x" + std::to_string(e.repeat) + " " + decodedFields(e) + " " + normal.text(e.detail);
}

json hobs(Machine& machine, const Normalizer& normal) {
  json out = json::array();
  for (auto* hob = reinterpret_cast<const uint8_t*>(machine.pei().handoff());;) {
    auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hob));
    if (!machine.memory().isRam(address, sizeof(EFI_HOB_GENERIC_HEADER))) {
      out.push_back("the list runs out of the RAM at " + hex(address));
      return out;
    }
    auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    uint32_t length = std::max<uint32_t>(header->HobLength, sizeof(EFI_HOB_GENERIC_HEADER));
    if (!machine.memory().isRam(address, length)) {
      length = sizeof(EFI_HOB_GENERIC_HEADER);
    }
    out.push_back("at " + hex(address) + ": " + normal.words(hob, length));
    if (header->HobType == published::EFI_HOB_TYPE_END_OF_HOB_LIST ||
        header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return out;
    }
    hob += header->HobLength;
  }
}

json ppis(const PeiFoundation& pei, const Normalizer& normal) {
  json out = json::array();
  for (const PeiFoundation::InstalledPpi& ppi : pei.ppis()) {
    std::string line = guidName(ppi.guid) + " by " + ppi.installer + " at " + std::to_string(ppi.timeNs) + " ns" +
                       (ppi.replaced ? " (replaced)" : "") + ": descriptor " + normal.pointer(ppi.descriptor) +
                       " flags " + hex(ppi.descriptor->Flags) + " guid " + normal.pointer(ppi.descriptor->Guid) +
                       " interface " + normal.pointer(ppi.descriptor->Ppi);
    std::optional<uint32_t> size = interfaceSize(ppi.guid);
    if (ppi.descriptor->Ppi != nullptr && !size) {
      line += " of a size the bench does not know";
    } else if (ppi.descriptor->Ppi != nullptr) {
      line += ": " + normal.words(static_cast<const uint8_t*>(ppi.descriptor->Ppi), *size);
    }
    out.push_back(line);
  }
  return out;
}

json notifications(const PeiFoundation& pei, const Normalizer& normal) {
  json out = json::array();
  for (const PeiFoundation::Notification& n : pei.notifications()) {
    out.push_back(guidName(n.guid) + " by " + n.registrant + ": descriptor " + normal.pointer(n.descriptor) +
                  " flags " + hex(n.descriptor->Flags) + " callback " +
                  normal.value(reinterpret_cast<uintptr_t>(n.descriptor->Notify)) + ", " + std::to_string(n.calls) +
                  " calls");
  }
  return out;
}

json callbacks(const PeiFoundation& pei) {
  json out = json::array();
  for (const PeiFoundation::CallbackCall& call : pei.callbackCalls()) {
    out.push_back("for " + guidName(call.guid) + ": " + std::to_string(call.startNs) + ".." +
                  std::to_string(call.endNs) + " ns, " + (call.status ? statusName(*call.status) : "did not return"));
  }
  return out;
}

std::string stepStatus(const StepRecord& step) { return step.status ? statusName(*step.status) : "did not return"; }

}  // namespace

BootRecord recordBoot(std::string label, Machine& machine, const BootResult& result,
                      const std::vector<TraceFilter>& filters) {
  BootRecord record{std::move(label), {}, {}, {}, {}, {}, {}, {}};
  recordAccesses(record, machine.trace(), filters, untimedLine, comparedLine);
  std::ostringstream text;
  BootResult timeless = result;
  timeless.hostNs.reset();
  writeJsonReport(text, machine, timeless);
  record.report = json::parse(text.str());
  return record;
}

BootRecord recordModuleBoot(std::string label, Machine& machine, const BootResult& result,
                            const SymbolTable& moduleSymbols) {
  Normalizer normal(machine, moduleSymbols, Normalizer::Form::Compared);
  Normalizer shown(machine, moduleSymbols, Normalizer::Form::Shown);
  BootRecord record{std::move(label), {}, {}, {}, {}, {}, {}, {}};
  uint64_t previousNs = 0;
  recordAccesses(
      record, machine.trace(), {}, [&](const TraceEntry& e) { return everyField(e, shown); },
      [&](const TraceEntry& e) {
        std::string line = "+" + std::to_string(e.timeNs - previousNs) + " ns " + everyField(e, normal);
        previousNs = e.timeNs;
        return line;
      });
  json steps = json::array();
  for (const StepRecord& step : result.steps) {
    steps.push_back({{"name", step.name},
                     {"status", stepStatus(step)},
                     {"start_ns", step.startNs},
                     {"end_ns", step.endNs},
                     {"note", step.note}});
  }
  json pcd = json::object();
  for (const auto& [token, value] : machine.pei().others().pcd()) {
    pcd[std::to_string(token)] =
        (value.isBoolean ? "boolean: " : "bytes: ") + normal.words(value.bytes.data(), value.bytes.size());
  }
  json cmos = json::object();
  for (uint8_t index : machine.rtc().extendedWritten()) {
    cmos[hex(index)] = hex(machine.rtc().extended().get(index));
  }
  record.report = {{"outcome", std::string(outcomeName(result.outcome)) + " (" + normal.text(result.detail) + ")"},
                   {"steps", steps},
                   {"hobs", hobs(machine, normal)},
                   {"ppis", ppis(machine.pei(), normal)},
                   {"notifications", notifications(machine.pei(), normal)},
                   {"callbacks", callbacks(machine.pei())},
                   {"pcd", pcd},
                   {"extended_cmos", cmos},
                   {"undecoded_accesses", machine.context().undecodedAccesses()},
                   {"virtual_time_ns", machine.clock().now()}};
  return record;
}

SymbolTable bothBuildsSymbols(const SymbolTable& image) {
  std::vector<Symbol> both = image.symbols();
  SymbolTable host = hostSymbols().sharedWith(image);
  both.insert(both.end(), host.symbols().begin(), host.symbols().end());
  return SymbolTable(std::move(both));
}

BootRecord recordBenchError(std::string label, const std::string& message) {
  return {std::move(label), {}, {}, {}, {}, {}, {}, {{"outcome", "bench-error (" + message + ")"}}};
}

std::string untimedLine(const TraceEntry& entry) {
  // The trace printer's line, from the column after the time.
  TraceEntry untimed = entry;
  untimed.timeNs = 0;
  std::string line = formatEntry(untimed);
  size_t time = line.find(" us  ");
  return time == std::string::npos ? line : line.substr(time + 5);
}

std::string comparedLine(const TraceEntry& entry) {
  TraceEntry clockless = entry;
  if (entry.name == kSpinName) {
    clockless.value = 0;
    clockless.repeat = 0;
  } else if (entry.name != nullptr && std::string_view(entry.name) == kPmTimerName) {
    clockless.value = 0;
  }
  return untimedLine(clockless);
}

}  // namespace sim
