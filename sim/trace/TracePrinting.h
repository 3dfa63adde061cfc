// The trace's third job: printing it, as text for a reader and as JSON lines for tools
// (docs/report.md), and reading the folded JSON lines back.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "trace/Trace.h"

namespace sim {

// The name of a space, the same in the text and in the JSON lines: mmio, io, msr, cr,
// cpu, mem, i2c, sideband, pei, bench.
const char* spaceName(Space space);

// "again #FIRST..#LAST xTIMES every PERIOD us" for an "again" entry (a single pass
// has no period).
std::string describeAgain(const TraceEntry& entry);
// One line per entry: time, space, direction, address, width, value, name.
std::string formatEntry(const TraceEntry& entry);
// The folded record, each line after its index (which "again" entries refer to).
void printTrace(std::ostream& out, const Trace& trace, size_t first = 0);

// A trace file or a filter that cannot be read: the message says where and why.
class TraceFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One condition of --filter: space=NAME, addr=LO..HI (or one address), dir=r|w,
// name=GLOB, i2c=BUS:ADDRESS (a transfer to that device) or pci=BUS:DEVICE.FUNCTION (an
// access to that function's configuration space). An entry is written when it meets
// every filter given.
class TraceFilter {
 public:
  // Throws TraceFormatError for anything but the six forms, or a glob that is not one.
  explicit TraceFilter(const std::string& condition);
  bool matches(const TraceEntry& entry) const;

 private:
  enum class Field { Space, Address, Direction, Name, I2cDevice, PciFunction };
  Field field_;
  std::string text_;             // the space name, the direction or the glob
  uint64_t low_ = 0, high_ = 0;  // the address range, both ends included; or the device
};

// Whether the entry meets every filter (each entry does when there are none).
bool meetsEvery(const std::vector<TraceFilter>& filters, const TraceEntry& entry);

// The folded record as JSON lines, one per stored entry, "again" lines included.
void writeFoldedTrace(std::ostream& out, const std::vector<TraceEntry>& entries);

// Every access in time order as JSON lines, with no "again" line: identical accesses
// in a row and a busy wait's spin stay one line with their count. Lines that do not
// meet every filter are left out.
void writeExpandedTrace(std::ostream& out, const std::vector<TraceEntry>& entries,
                        const std::vector<TraceFilter>& filters);
// How many lines writeExpandedTrace writes, without writing them.
uint64_t expandedTraceLines(const std::vector<TraceEntry>& entries, const std::vector<TraceFilter>& filters);
// Beyond this many lines an expanded trace is refused, and beyond this many accesses a
// side of `peiboard diff`: a long wait stands for millions.
constexpr uint64_t kExpandedTraceLineLimit = 1'000'000;

// The entries of a folded trace that writeFoldedTrace wrote; `source` names it in
// messages, which give the line at fault.
std::vector<TraceEntry> readFoldedTrace(std::istream& in, const std::string& source);

}  // namespace sim
