// The trace since the mark as one short line per access, for comparing a behaviour's
// whole ordered sequence with a table: "mmio W FED010FC/1 01", "msr R 2FF",
// "cpu WBINVD", "pei LocatePpi". Reads carry no value (the device decides it), writes
// the value written.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "Trace.h"
#include "TracePrinting.h"

namespace frame_test {

inline std::string accessLine(const sim::TraceEntry& e) {
  std::string line = sim::spaceName(e.space);
  if (e.space == sim::Space::Instruction || e.space == sim::Space::Service) {
    return line + " " + (e.name != nullptr ? e.name : "?");
  }
  char text[64];
  if (e.width != 0) {
    std::snprintf(text, sizeof text, " %s %" PRIX32 "/%u", e.write ? "W" : "R", e.address, unsigned{e.width});
  } else {
    std::snprintf(text, sizeof text, " %s %" PRIX32, e.write ? "W" : "R", e.address);
  }
  line += text;
  if (e.write) {
    std::snprintf(text, sizeof text, " %02" PRIX64, e.value);
    line += text;
  }
  return line;
}

inline std::vector<std::string> accessLines(const std::vector<sim::TraceEntry>& entries) {
  std::vector<std::string> lines;
  for (const sim::TraceEntry& e : entries) {
    lines.push_back(accessLine(e));
  }
  return lines;
}

}  // namespace frame_test
