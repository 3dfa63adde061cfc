// The fault sweep: boots a board once per injection point (the Nth allocation fails,
// a device stops answering, a service of another module is missing...) and tells for
// each whether the module did what it is defined to do for that fault.
//
// Every point boots in a child process of its own, so that a crash, a sanitizer report
// or a host-side hang of one point is a row of the table, not the end of the sweep.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Trace.h"
#include "board/Board.h"

namespace sim {

enum class InjectionKind { Allocation, I2c, Device, Ppi, Variable };
const char* kindName(InjectionKind kind);
// "allocation", "i2c", "device", "ppi", "variable"; a BoardError for anything else.
InjectionKind kindNamed(const std::string& name);
const std::vector<InjectionKind>& allKinds();

struct InjectionPoint {
  InjectionKind kind;
  std::string label;                  // what is injected, in words
  std::vector<std::string> settings;  // the board keys that inject it (peiboard boot --set)
  // The outcomes the module is defined to reach under this fault, and why.
  std::vector<std::string> definedOutcomes;
  std::string rule;
};

// What the board's own boot, without a fault, did: the figures the points are made of.
struct Baseline {
  struct Allocation {
    std::string service;  // AllocatePool or AllocatePages
    std::string request;  // "0x2bc bytes", "0x22f pages of type 4"
    std::string step;
  };
  std::string outcome;
  std::vector<Allocation> allocations;
  std::vector<std::pair<std::string, uint32_t>> i2cDevices;  // "BUS:0xADDRESS" and its bytes
  std::vector<uint32_t> pciFunctions;                        // configuration addresses touched
  std::vector<std::string> variables;                        // the names the store holds
  std::vector<TraceEntry> trace;  // as the trace folded it (Trace::Reader reads it access by access)
};

struct PointResult {
  InjectionPoint point;
  std::string outcome;  // a boot outcome, or "crash", "bench error", "host timeout"
  std::string detail;
  std::string hook;     // the step in which the fault first changed what the module did
  bool defined = false;
  std::string reason;   // why the row counts as a defect
};

struct SweepOptions {
  std::vector<InjectionKind> kinds = allKinds();
  unsigned jobs = 1;
  // Also the I2C points from each byte N of each device, not only from its first byte.
  bool everyI2cByte = true;
  uint32_t hostTimeoutSeconds = 120;
  std::function<void(size_t done, size_t total, size_t defects)> progress;
};

struct SweepResult {
  std::string board;
  Baseline baseline;
  std::vector<PointResult> points;
  size_t defects() const;
};

Baseline runBaseline(const Board& board);
std::vector<InjectionPoint> injectionPoints(const Baseline& baseline, const SweepOptions& options);
SweepResult sweep(const Board& board, const SweepOptions& options);

}  // namespace sim
