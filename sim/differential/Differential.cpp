#include "differential/Differential.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/ProcessPool.h"
#include "base/Text.h"
#include "context/Context.h"
#include "context/Memory.h"
#include "devices/Rtc.h"
#include "emu/Interfaces.h"
#include "machine/Machine.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"
#include "pi/PublishedValues.h"
#include "report/Report.h"
#include "trace/TracePrinting.h"

namespace sim {

namespace {

constexpr size_t kContextLines = 4;

// Values as both builds can agree on them.
class Normalizer {
 public:
  Normalizer(const Machine& machine, const SymbolTable& module) : memory_(const_cast<Machine&>(machine).memory()), module_(module) {}

  // A value that may be a pointer into the module.
  std::string value(uint64_t value) const {
    if (value <= UINT32_MAX) {
      if (auto symbol = module_.describe(static_cast<uint32_t>(value))) {
        return "&" + *symbol;
      }
    }
    return hex(value);
  }

  // A pointer: into the module, the simulated memory, or the bench's own.
  std::string pointer(const void* pointer) const {
    auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
    if (auto symbol = module_.describe(address)) {
      return "&" + *symbol;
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
  PhysicalMemory& memory_;
  const SymbolTable& module_;
};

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

void recordTrace(const Trace& trace, const Normalizer& normal, std::vector<std::string>& lines) {
  Trace::Reader reader(trace.entries());
  uint64_t index = 0;
  while (const TraceEntry* e = reader.next()) {
    char head[96];
    std::snprintf(head, sizeof head, "trace #%" PRIu64 ": %" PRIu64 " ns %s %s w%u ", index++, e->timeNs,
                  spaceName(e->space), e->write ? "write" : "read", e->width);
    lines.push_back(head + normal.value(e->address) + " = " + normal.value(e->value) + " " +
                    (e->name != nullptr ? e->name : "-") + " pci " + hex(e->pci) + " x" + std::to_string(e->repeat) +
                    " " + decodedFields(*e) + " " + normal.text(e->detail));
  }
}

void recordHobs(Machine& machine, const Normalizer& normal, std::vector<std::string>& lines) {
  size_t index = 0;
  for (auto* hob = reinterpret_cast<const uint8_t*>(machine.pei().handoff());;) {
    auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hob));
    if (!machine.memory().isRam(address, sizeof(EFI_HOB_GENERIC_HEADER))) {
      lines.push_back("hob #" + std::to_string(index) + ": the list runs out of the RAM at " + hex(address));
      return;
    }
    auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    uint32_t length = std::max<uint32_t>(header->HobLength, sizeof(EFI_HOB_GENERIC_HEADER));
    if (!machine.memory().isRam(address, length)) {
      length = sizeof(EFI_HOB_GENERIC_HEADER);
    }
    lines.push_back("hob #" + std::to_string(index++) + " at " + hex(address) + ": " + normal.words(hob, length));
    if (header->HobType == published::EFI_HOB_TYPE_END_OF_HOB_LIST ||
        header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return;
    }
    hob += header->HobLength;
  }
}

void recordPpis(Machine& machine, const Normalizer& normal, std::vector<std::string>& lines) {
  const PeiFoundation& pei = machine.pei();
  for (size_t i = 0; i < pei.ppis().size(); i++) {
    const PeiFoundation::InstalledPpi& ppi = pei.ppis()[i];
    std::string line = "ppi #" + std::to_string(i) + " " + guidName(ppi.guid) + " by " + ppi.installer + " at " +
                       std::to_string(ppi.timeNs) + " ns" + (ppi.replaced ? " (replaced)" : "") + ": descriptor " +
                       normal.pointer(ppi.descriptor) + " flags " + hex(ppi.descriptor->Flags) + " guid " +
                       normal.pointer(ppi.descriptor->Guid) + " interface " + normal.pointer(ppi.descriptor->Ppi);
    std::optional<uint32_t> size = interfaceSize(ppi.guid);
    if (ppi.descriptor->Ppi != nullptr && !size) {
      line += " of a size the bench does not know";
    } else if (ppi.descriptor->Ppi != nullptr) {
      line += ": " + normal.words(static_cast<const uint8_t*>(ppi.descriptor->Ppi), *size);
    }
    lines.push_back(line);
  }
  for (size_t i = 0; i < pei.notifications().size(); i++) {
    const PeiFoundation::Notification& n = pei.notifications()[i];
    lines.push_back("notification #" + std::to_string(i) + " " + guidName(n.guid) + " by " + n.registrant +
                    ": descriptor " + normal.pointer(n.descriptor) + " flags " + hex(n.descriptor->Flags) +
                    " callback " + normal.value(reinterpret_cast<uintptr_t>(n.descriptor->Notify)) + ", " +
                    std::to_string(n.calls) + " calls");
  }
  for (size_t i = 0; i < pei.callbackCalls().size(); i++) {
    const PeiFoundation::CallbackCall& call = pei.callbackCalls()[i];
    lines.push_back("callback #" + std::to_string(i) + " for " + guidName(call.guid) + ": " +
                    std::to_string(call.startNs) + ".." + std::to_string(call.endNs) + " ns, " +
                    (call.status ? statusName(*call.status) : "did not return"));
  }
}

std::string firstDifference(const std::vector<std::string>& host, const std::vector<std::string>& image) {
  size_t at = 0;
  while (at < host.size() && at < image.size() && host[at] == image[at]) {
    at++;
  }
  if (at == host.size() && at == image.size()) {
    return {};
  }
  std::string text;
  for (size_t i = at > kContextLines ? at - kContextLines : 0; i < at; i++) {
    text += "    both:       " + host[i] + "\n";
  }
  text += "    host build: " + (at < host.size() ? host[at] : std::string("(nothing more)")) + "\n";
  text += "    image:      " + (at < image.size() ? image[at] : std::string("(nothing more)")) + "\n";
  return text;
}

struct RunRecord {
  std::vector<std::string> lines;
  uint64_t hostNs;
};

// One boot; a bench error ends it with outcome "bench-error" and its message.
template <typename Attach>
RunRecord runOnce(const Board& board, const SymbolTable& moduleSymbols, Attach attach) {
  auto start = std::chrono::steady_clock::now();
  RunRecord run;
  try {
    Machine machine(board);
    [[maybe_unused]] auto module = attach(machine);
    BootResult result = runBoot(machine);
    run.lines = recordBoot(machine, result, moduleSymbols);
  } catch (const BenchError& error) {
    run.lines = {std::string("outcome: bench-error (") + error.what() + ")"};
  }
  run.hostNs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return run;
}

}  // namespace

std::vector<std::string> recordBoot(Machine& machine, const BootResult& result, const SymbolTable& moduleSymbols) {
  Normalizer normal(machine, moduleSymbols);
  std::vector<std::string> lines;
  lines.push_back(std::string("outcome: ") + outcomeName(result.outcome) + " (" + normal.text(result.detail) + ")");
  for (const StepRecord& step : result.steps) {
    lines.push_back("step " + step.name + ": " + (step.status ? statusName(*step.status) : "did not return") + ", " +
                    std::to_string(step.startNs) + ".." + std::to_string(step.endNs) + " ns " + step.note);
  }
  recordTrace(machine.trace(), normal, lines);
  recordHobs(machine, normal, lines);
  recordPpis(machine, normal, lines);
  for (const auto& [token, value] : machine.pei().others().pcd()) {
    lines.push_back("pcd " + std::to_string(token) + (value.isBoolean ? " boolean: " : " bytes: ") +
                    normal.words(value.bytes.data(), value.bytes.size()));
  }
  for (uint8_t index : machine.rtc().extendedWritten()) {
    lines.push_back("extended cmos " + hex(index) + " = " + hex(machine.rtc().extended().get(index)));
  }
  lines.push_back("undecoded accesses: " + std::to_string(machine.context().undecodedAccesses()));
  lines.push_back("virtual time at the end: " + std::to_string(machine.clock().now()) + " ns");
  return lines;
}

BoardComparison compareBoard(const Board& board, const ModuleImage& image) {
  LinkMap map = readLinkMap(image.mapPath, emu_layout::kImageBase);
  SymbolTable hostModule = hostSymbols().sharedWith(map.symbols);
  // The bench refers to the module's objects (its GUIDs) in the host build in both
  // boots: the image's boot names those too.
  std::vector<Symbol> both = map.symbols.symbols();
  both.insert(both.end(), hostModule.symbols().begin(), hostModule.symbols().end());
  SymbolTable imageAndBench(std::move(both));
  BoardComparison comparison;
  comparison.board = board.name;
  RunRecord host = runOnce(board, hostModule, [](Machine&) { return 0; });
  std::map<std::string, uint32_t> depths;
  RunRecord emulated = runOnce(board, imageAndBench, [&](Machine& machine) {
    auto module = std::make_unique<EmulatedModule>(machine, image);
    struct Keeper {
      std::unique_ptr<EmulatedModule> module;
      std::map<std::string, uint32_t>& depths;
      ~Keeper() {
        if (module) {
          depths = module->stackDepths();
        }
      }
    };
    return Keeper{std::move(module), depths};
  });
  comparison.stackDepths = depths;
  comparison.hostNs = host.hostNs;
  comparison.imageNs = emulated.hostNs;
  comparison.difference = firstDifference(host.lines, emulated.lines);
  comparison.identical = comparison.difference.empty();
  return comparison;
}

namespace {

BoardComparison failedComparison(const std::string& board, const std::string& why) {
  BoardComparison failed;
  failed.board = board;
  failed.difference = "    " + why + "\n";
  return failed;
}

nlohmann::json toJson(const BoardComparison& c) {
  return {{"board", c.board}, {"identical", c.identical}, {"difference", c.difference},
          {"stack", c.stackDepths}, {"host_ns", c.hostNs}, {"image_ns", c.imageNs}};
}

BoardComparison fromJson(const nlohmann::json& j) {
  return {j.at("board"), j.at("identical"), j.at("difference"), j.at("stack").get<std::map<std::string, uint32_t>>(),
          j.at("host_ns"), j.at("image_ns")};
}

}  // namespace

std::vector<BoardComparison> runDifferential(const std::vector<Board>& boards, const ModuleImage& image,
                                             unsigned jobs) {
  hostSymbols();  // read once, before the processes part
  std::vector<BoardComparison> results(boards.size());
  runInProcessPool(
      boards.size(), ProcessPoolOptions{jobs, std::nullopt, false},
      [&](size_t i) {
        try {
          return toJson(compareBoard(boards[i], image));
        } catch (const std::exception& error) {
          return toJson(failedComparison(boards[i].name, std::string("the comparison stopped: ") + error.what()));
        }
      },
      [&](size_t i, ChildEnd end) {
        if (end.result) {
          results[i] = fromJson(*end.result);
          return;
        }
        results[i] = failedComparison(boards[i].name, "the comparison's process ended without a result (" +
                                                          (end.signal ? std::string(strsignal(*end.signal))
                                                                      : "exit status " + std::to_string(end.exitStatus)) +
                                                          ")");
      });
  return results;
}

}  // namespace sim
