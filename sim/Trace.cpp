#include "Trace.h"

#include <cinttypes>
#include <cstdio>
#include <ostream>

namespace sim {

const char* spaceName(Space space) {
  switch (space) {
    case Space::Mmio: return "mmio";
    case Space::Io: return "io";
    case Space::Msr: return "msr";
    case Space::ControlRegister: return "cr";
    case Space::Cpuid: return "cpuid";
    case Space::Instruction: return "insn";
    case Space::Memory: return "mem";
    case Space::I2c: return "i2c";
    case Space::MessageBus: return "msgbus";
    case Space::Service: return "pei";
    case Space::Bench: return "bench";
  }
  return "?";
}

void Trace::record(TraceEntry entry) { entries_.push_back(std::move(entry)); }

const char* const kSpinName = "RDTSC/PAUSE spin";

void Trace::recordSpin(uint64_t timeNs, uint64_t tsc) {
  if (!entries_.empty()) {
    TraceEntry& last = entries_.back();
    if (last.name == kSpinName) {
      last.repeat++;
      last.value = tsc;
      return;
    }
  }
  entries_.push_back({timeNs, Space::Instruction, false, 0, 0, tsc, kSpinName, kNoPciAddress, 0, {}});
}

std::string formatEntry(const TraceEntry& e) {
  char line[160];
  double us = static_cast<double>(e.timeNs) / 1000.0;
  int n = std::snprintf(line, sizeof line, "%12.3f us  %-5s %s ", us, spaceName(e.space), e.write ? "W" : "R");
  std::string text(line, static_cast<size_t>(n));
  switch (e.space) {
    case Space::Mmio:
    case Space::Memory:
      n = std::snprintf(line, sizeof line, "%08" PRIx32, e.address);
      break;
    case Space::Io:
      n = std::snprintf(line, sizeof line, "    %04" PRIx32, e.address);
      break;
    case Space::Msr:
    case Space::Cpuid:
      n = std::snprintf(line, sizeof line, "%8" PRIx32, e.address);
      break;
    case Space::ControlRegister:
      n = std::snprintf(line, sizeof line, "     CR%" PRIu32, e.address);
      break;
    default:
      n = std::snprintf(line, sizeof line, "        ");
      break;
  }
  text.append(line, static_cast<size_t>(n));
  if (e.width != 0) {
    n = std::snprintf(line, sizeof line, " %u %0*" PRIx64, e.width, e.width * 2, e.value);
    text.append(line, static_cast<size_t>(n));
  } else if (e.space == Space::Service) {
    // A service call's value is the status it returned.
    n = std::snprintf(line, sizeof line, " -> %08" PRIx64, e.value);
    text.append(line, static_cast<size_t>(n));
  } else if (e.space != Space::Bench) {
    n = std::snprintf(line, sizeof line, "   %" PRIx64, e.value);
    text.append(line, static_cast<size_t>(n));
  }
  if (e.name != nullptr) {
    text += "  ";
    text += e.name;
  }
  if (e.pci != kNoPciAddress) {
    n = std::snprintf(line, sizeof line, "  [pci %02x:%02x.%x+%03x]", e.pci >> 20, (e.pci >> 15) & 0x1F,
                      (e.pci >> 12) & 0x7, e.pci & 0xFFF);
    text.append(line, static_cast<size_t>(n));
  }
  if (e.repeat != 0) {
    text += " x" + std::to_string(e.repeat + 1);
  }
  if (!e.detail.empty()) {
    text += "  " + e.detail;
  }
  return text;
}

void printTrace(std::ostream& out, const Trace& trace, size_t first) {
  const auto& entries = trace.entries();
  for (size_t i = first; i < entries.size(); i++) {
    out << formatEntry(entries[i]) << '\n';
  }
}

}  // namespace sim
