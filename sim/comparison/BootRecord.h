// The record of a finished boot that two boots are compared by: every access as a line
// to show and a line to compare, and what else is compared of the boot as keys. It is
// kept once its machine is gone (two machines cannot live in one process at once, and
// the register names of a trace belong to its machine's models).
//
// Two boots of the host build (`peiboard diff`) are compared by the trace printer's
// lines without the clock and by the JSON report; the host build against the shipped
// image (`peiboard differential`) by every field of each access and its time, and by
// the outcome, the steps, the HOB list's words, the PPIs' interfaces, the notifications
// and their callbacks, the PCD values and the extended CMOS, with pointers into the
// module as symbol + offset, since the two builds place the module apart: both boots
// through one table of both builds' symbols, so that what one boot holds alike with
// the other never differs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "emu/Symbols.h"
#include "flow/Flow.h"
#include "trace/Trace.h"
#include "trace/TracePrinting.h"

namespace sim {

class Machine;

// NOLINTNEXTLINE(bugprone-exception-escape): the json member's noexcept move, which clang-tidy 14 takes for throwing
struct BootRecord {
  std::string label;  // how the user named the board and its settings, or the build that ran it
  // Every access as the number of its shown line in `texts`, the number of what is
  // compared of it in `compared`, its time.
  std::vector<std::string> texts, compared;
  std::vector<uint32_t> lines, keys;
  std::vector<uint64_t> times;
  std::vector<std::pair<size_t, std::string>> steps;  // the access where each step starts
  // What is compared of the boot besides its accesses, as a JSON object whose leaves
  // are compared one by one (Diff.h names them by their path).
  nlohmann::json report;
};

// For two boots of the host build. Each access shown as the trace printer's line
// without its time, and compared without the clock's readings either; the JSON report
// without the host time. Only the accesses that meet every filter are kept (all of
// them without filters); the steps keep their places among those.
BootRecord recordBoot(std::string label, Machine& machine, const BootResult& result,
                      const std::vector<TraceFilter>& filters = {});

// For the host build against the image: each access with every field the trace holds
// and, compared, the time since the access before it (so that one access more or
// later moves only its own line); the outcome, the steps with their statuses and
// times, the HOBs, the PPIs, the notifications and their callbacks, the PCD values,
// the extended CMOS, the undecoded accesses and the final virtual time as the report.
// A value in the module reads "&symbol+0xOFFSET" by `moduleSymbols`, which holds the
// module's symbols in both builds and is the same table for both boots compared (a
// value that lies in either build's module reads as its symbol in either boot); shown,
// the line gives its number too: "0x17C022A0 (&I2cReceiveByte+0x12)".
BootRecord recordModuleBoot(std::string label, Machine& machine, const BootResult& result,
                            const SymbolTable& moduleSymbols);
// That table: the image's symbols where it was loaded (its link map) and the host
// build's symbols of the same names. The bench refers to the module's objects of the
// host build (its GUIDs) in both boots, so the image's boot holds those too.
SymbolTable bothBuildsSymbols(const SymbolTable& image);

// A boot the bench stopped before it finished: its outcome alone.
BootRecord recordBenchError(std::string label, const std::string& message);

// One access as `peiboard diff` shows it: the trace line without its time.
std::string untimedLine(const TraceEntry& entry);
// What it compares of it: also without the clock's readings, which move with the time
// (the TSC a busy-wait spin ended on and its count of passes, the ACPI PM timer).
std::string comparedLine(const TraceEntry& entry);

}  // namespace sim
