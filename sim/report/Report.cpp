/*
 * Writes a boot as plain text, section by section, and provides the readers that the other reports
 * share. decodeHobList walks the HOB list in simulated memory and bounds-checks each HOB before
 * summarize, rangeOf and payloadDetails read its fields by offset. Steps and callbacks are tied to
 * their waits by position alone: hookTimes lists steps first and callbacks second, summarizeWaits
 * is given that list, and printReport splits the result at the number of steps. The printing reads
 * the machine's final state, so it belongs after the boot has stopped.
 */
#include "report/Report.h"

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
#include "report/StopReason.h"
#include "report/Waits.h"
#include "trace/TracePrinting.h"

namespace sim {

namespace {

// The numbers are the resource types of the PI specification's resource descriptor HOB; a value
// above 6 is "unknown".
const char* resourceTypeName(uint32_t type) {
  switch (type) {
    case 0: return "system memory";
    case 1: return "memory-mapped I/O";
    case 2: return "I/O";
    case 3: return "firmware device";
    case 4: return "memory-mapped I/O port";
    case 5: return "reserved memory";
    case 6: return "I/O reserved";
  }
  return "unknown";
}

// Copies byte by byte because many of the offsets used here are odd or otherwise unaligned for T.
// It checks no bounds, so each caller tests the length first.
template <typename T>
T read(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// One line for a HOB of the given type. The caller has made sure that `length` is at least the
// 8-byte header and that all those bytes are in RAM.
std::string summarize(uint16_t type, const uint8_t* hob, uint16_t length) {
  // A field that does not fit in the HOB reads as 0 instead of whatever follows it in memory. In a
  // resource HOB of length 44, the size at offset 40 would need 48 bytes, so it prints as 0.
  auto u64 = [&](size_t offset) { return offset + 8 <= length ? read<uint64_t>(hob + offset) : 0; };
  auto u32 = [&](size_t offset) { return offset + 4 <= length ? read<uint32_t>(hob + offset) : 0; };
  auto guid = [&](size_t offset) {
    return offset + 16 <= length ? guidName(read<EFI_GUID>(hob + offset)) : std::string("(truncated)");
  };
  switch (type) {
    case published::EFI_HOB_TYPE_HANDOFF:
      // The HOB holds each top before its bottom, so the offsets are passed in swapped pairs to
      // print the ranges from low to high.
      return format("handoff: boot mode 0x%" PRIx32 ", memory 0x%" PRIx64 "..0x%" PRIx64 ", free 0x%" PRIx64
                    "..0x%" PRIx64,
                    u32(12), u64(24), u64(16), u64(40), u64(32));
    case published::EFI_HOB_TYPE_MEMORY_ALLOCATION:
      return format("memory allocation: 0x%" PRIx64 ", 0x%" PRIx64 " bytes, type %" PRIu32 " ", u64(24), u64(32),
                    u32(40)) +
             guid(8);
    case published::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
      return format("resource: %s 0x%" PRIx64 ", 0x%" PRIx64 " bytes, attributes 0x%" PRIx32, resourceTypeName(u32(24)),
                    u64(32), u64(40), u32(28));
    case published::EFI_HOB_TYPE_GUID_EXTENSION:
      // 24 bytes are the header and the GUID, so a HOB of length 32 has 8 data bytes. The test
      // keeps a shorter one from wrapping the unsigned subtraction.
      return "GUID " + guid(8) + format(", %u data bytes", length >= 24 ? length - 24u : 0u);
    case published::EFI_HOB_TYPE_FV:
      return format("firmware volume: 0x%" PRIx64 ", 0x%" PRIx64 " bytes", u64(8), u64(16));
    case published::EFI_HOB_TYPE_CPU:
      return format("CPU: %u memory address bits, %u I/O address bits", length > 8 ? hob[8] : 0,
                    length > 9 ? hob[9] : 0);
    // Cannot wrap, because decodeHobList passes on only lengths of at least 8.
    case published::EFI_HOB_TYPE_MEMORY_POOL: return format("memory pool: %u bytes", length - 8u);
    case published::EFI_HOB_TYPE_UNUSED: return "unused";
    case published::EFI_HOB_TYPE_END_OF_HOB_LIST: return "end of list";
  }
  return format("type 0x%04x", type);
}

// The payload of the GUID HOBs whose layout the bench knows, read by offset.
std::vector<std::string> payloadDetails(const EFI_GUID& name, const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  // Each layout is used only when the payload is large enough for every field read from it; a
  // shorter payload or an unlisted GUID gives no lines.
  if (name == published::kTscFrequencyHob && size >= 8) {
    lines.push_back(format("TSC frequency %" PRIu64 " Hz", read<uint64_t>(data)));
  } else if (name == published::kPlatformInfoHob && size >= 0xF1) {
    // 0xF1 is one more than 0xF0, the highest offset read below. Reading a further field beyond
    // that means raising this bound.
    lines.push_back(format("board %u rev %u, platform class %u, variant 0x%02x, option D6 %u", data[0x02], data[0x03],
                           data[0xF0], data[0xEF], data[0xD6]));
    lines.push_back(format("host bridge %04x rev %02x, chipset %04x rev %02x, SMBus table %" PRIu32,
                           read<uint16_t>(data + 0x0B), data[0x0D], read<uint16_t>(data + 0x0E), data[0x10],
                           read<uint32_t>(data + 0x04)));
    lines.push_back(format("PCI memory 0x%08" PRIx32 "..0x%08" PRIx32 ", PCIe 0x%" PRIx64 " size 0x%" PRIx32,
                           read<uint32_t>(data + 0x15), read<uint32_t>(data + 0x19), read<uint64_t>(data + 0x2D),
                           read<uint32_t>(data + 0x35)));
    // The precision of 8 stops the printing at the end of each OEM field, which may fill its 8
    // bytes without a terminator.
    lines.push_back(format("memory ceiling 0x%08" PRIx32 " (0x%08" PRIx32 "), MMIO %u MiB, OEM \"%.8s\" \"%.8s\"",
                           read<uint32_t>(data + 0x44), read<uint32_t>(data + 0x40), read<uint16_t>(data + 0x78),
                           reinterpret_cast<const char*>(data + 0xDD), reinterpret_cast<const char*>(data + 0xE5)));
  }
  return lines;
}

std::optional<HobRange> rangeOf(uint16_t type, const uint8_t* hob, uint16_t length) {
  // Reads two adjacent 64-bit values, the start and then the length. Both must fit: a firmware
  // volume's pair at offset 8 needs a HOB of at least 24 bytes. Otherwise there is no range at
  // all, unlike the summary, which shows zeros.
  auto covered = [&](size_t start) -> std::optional<HobRange> {
    if (start + 16 > length) {
      return std::nullopt;
    }
    return HobRange{read<uint64_t>(hob + start), read<uint64_t>(hob + start + 8)};
  };
  switch (type) {
    case published::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: return covered(32);
    case published::EFI_HOB_TYPE_MEMORY_ALLOCATION: return covered(24);
    case published::EFI_HOB_TYPE_FV: return covered(8);
  }
  // Other types describe no addresses of this kind, so their range stays empty.
  return std::nullopt;
}

}  // namespace

// A step or a callback: what ran, how it ended, and when.
struct TimedRow {
  std::string name;
  std::string status;
  uint64_t startNs;
  uint64_t endNs;
};

// The rows as a table under `heading`, each column as wide as its widest cell (a status
// longer than kWidestStatus puts the times on a line of their own), and below a row
// that waited, how long and its longest wait. `wait` is the first row's summary.
void printTimedRows(std::ostream& out, const char* heading, const std::vector<TimedRow>& rows,
                    std::vector<WaitSummary>::const_iterator wait) {
  constexpr size_t kWidestStatus = 32;
  size_t nameWidth = 0;
  size_t statusWidth = 0;
  size_t startWidth = std::strlen("start");
  size_t endWidth = std::strlen("end");
  size_t timeWidth = std::strlen("time");
  for (const TimedRow& row : rows) {
    nameWidth = std::max(nameWidth, row.name.size());
    // An overlong status is left out of the column width, so that one long note does not push the
    // times of every row to the right.
    if (row.status.size() <= kWidestStatus) {
      statusWidth = std::max(statusWidth, row.status.size());
    }
    startWidth = std::max(startWidth, microseconds(row.startNs).size());
    endWidth = std::max(endWidth, microseconds(row.endNs).size());
    // Subtracting the smaller of the two gives 0 where the end is before the start, instead of a
    // huge unsigned number. From 200 to 500 gives 300; from 500 to 0 gives 0.
    timeWidth = std::max(timeWidth, microseconds(row.endNs - std::min(row.startNs, row.endNs)).size());
  }
  // An indent of 2, the name, a gap of 2, the status and a gap of 2. With names up to 10 wide and
  // statuses up to 11, the times begin at column 27.
  size_t timesColumn = 2 + nameWidth + 2 + statusWidth + 2;
  auto padded = [](std::string text, size_t width) {
    // Taking the minimum makes the padding zero for text wider than the column, which is then
    // returned whole and not cut.
    return text + std::string(width - std::min(width, text.size()), ' ');
  };
  auto rightAligned = [](const std::string& text, size_t width) {
    return std::string(width - std::min(width, text.size()), ' ') + text;
  };
  out << padded(heading, timesColumn) << rightAligned("start", startWidth) << "    " << padded("end", endWidth) << "  "
      << rightAligned("time", timeWidth) << '\n';
  for (const TimedRow& row : rows) {
    std::string line = "  " + padded(row.name, nameWidth) + "  " + row.status;
    // A line too long for the column is broken, and the times go on the next line under the same
    // column as the other rows' times.
    line = line.size() <= timesColumn ? padded(line, timesColumn) : line + "\n" + std::string(timesColumn, ' ');
    out << line << rightAligned(microseconds(row.startNs), startWidth) << " .. "
        << padded(microseconds(row.endNs), endWidth) << "  "
        << rightAligned(microseconds(row.endNs - std::min(row.startNs, row.endNs)), timeWidth) << '\n';
    // Moves on for every row, including those that did not wait, so the iterator must have at
    // least as many summaries left as there are rows.
    const WaitSummary& summary = *wait++;
    if (summary.longest) {
      // The indent of 4 plus the name width puts this text under the status column.
      out << std::string(4 + nameWidth, ' ') << "waited " << microseconds(summary.waitedNs) << " in "
          << counted(summary.count, "wait") << ", the longest "
          << microseconds(summary.longest->endNs - summary.longest->startNs) << ": " << summary.longest->label()
          << '\n';
    }
  }
}

// Callers index the waits by this order, so changing it means changing hooksJson and printReport
// too. Nothing is left out, not even a hook that did not return.
std::vector<TimeRange> hookTimes(Machine& machine, const BootResult& result) {
  std::vector<TimeRange> times;
  for (const StepRecord& step : result.steps) {
    times.push_back({step.startNs, step.endNs});
  }
  for (const auto& call : machine.pei().callbackCalls()) {
    times.push_back({call.startNs, call.endNs});
  }
  return times;
}

std::vector<DecodedHob> decodeHobList(Machine& machine) {
  std::vector<DecodedHob> hobs;
  PhysicalMemory& memory = machine.memory();
  uint32_t address = pei_layout::kHobListBase;
  while (true) {
    // The header is checked on its own first, because the length needed for the full check is
    // inside it.
    if (!memory.isRam(address, sizeof(EFI_HOB_GENERIC_HEADER))) {
      // Type and length are 0 since nothing could be read; the JSON report marks such an entry
      // corrupt by its length.
      hobs.push_back({address, 0, 0, "corrupt list: HOB header outside memory", {}});
      break;
    }
    auto* hob = static_cast<const uint8_t*>(memory.translate(address));
    auto type = read<uint16_t>(hob);
    auto length = read<uint16_t>(hob + 2);
    // A length below the 8-byte header would also stall the walk: with 0 the address would never
    // move on. The RAM test covers the whole HOB, so the decoders below can rely on every byte up
    // to `length`.
    if (length < sizeof(EFI_HOB_GENERIC_HEADER) || !memory.isRam(address, length)) {
      hobs.push_back(
          {address, type, length, format("corrupt list: HOB of type 0x%04x with length %u", type, length), {}});
      break;
    }
    hobs.push_back({address, type, length, summarize(type, hob, length), {}, rangeOf(type, hob, length)});
    // Needs the full 24 bytes of header and GUID, which also keeps the payload size below from
    // wrapping. A HOB of length 32 passes 8 bytes, just enough for the TSC frequency.
    if (type == published::EFI_HOB_TYPE_GUID_EXTENSION && length >= sizeof(EFI_HOB_GUID_TYPE)) {
      hobs.back().details =
          payloadDetails(read<EFI_GUID>(hob + 8), hob + sizeof(EFI_HOB_GUID_TYPE), length - sizeof(EFI_HOB_GUID_TYPE));
    }
    // Tested after the HOB was added, so the end marker is itself the last entry of a complete
    // list.
    if (type == published::EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    address += length;
  }
  return hobs;
}

std::string firstUndecodedAccess(const Trace& trace) {
  for (const TraceEntry& e : trace.entries()) {
    if (e.name == kUndecodedName) {
      return format("%s %s of %u %s at 0x%08" PRIx32 " at %s", spaceName(e.space), e.write ? "write" : "read", e.width,
                    e.width == 1 ? "byte" : "bytes", e.address, microseconds(e.timeNs).c_str());
    }
  }
  // The JSON report turns the empty string into null.
  return "";
}

TraceCounts countTrace(const Trace& trace) {
  // The values are in the order of TraceCounts' fields. The last test accepts every entry, so the
  // fourth count includes what the other three count.
  return {trace.count([](const TraceEntry& e) { return e.space == Space::I2c; }),
          trace.count([](const TraceEntry& e) { return e.sideband() != nullptr; }),
          trace.count([](const TraceEntry& e) { return e.space == Space::Service; }),
          trace.count([](const TraceEntry&) { return true; })};
}

std::string stepStatus(const StepRecord& step) {
  // A returned status wins. Without one the note stands alone, and "did not return" is used only
  // when there is no note either.
  std::string status = step.status ? statusName(*step.status) : step.note.empty() ? "did not return" : step.note;
  if (step.status && !step.note.empty()) {
    // With both, the note follows in brackets, as in "EFI_NOT_FOUND (note)".
    status += " (" + step.note + ")";
  }
  return status;
}

std::string reportHeadline(Machine& machine, const BootResult& result) {
  std::string out = std::string("Outcome: ") + outcomeName(result.outcome);
  if (!result.detail.empty()) {
    out += " (" + result.detail + ")";
  }
  out += " after " + microseconds(machine.clock().now()) + " of virtual time";
  std::vector<std::string> failed;
  for (const StepRecord& step : result.steps) {
    // EFI_ERROR is true for codes with the top bit set, such as 0x8000000E, so success and
    // warnings are not listed. A step without a status is not counted as failed; the report shows
    // it in the steps table.
    if (step.status && published::EFI_ERROR(*step.status)) {
      failed.push_back(step.name + " " + statusName(*step.status));
    }
  }
  for (const auto& call : machine.pei().callbackCalls()) {
    if (call.status && published::EFI_ERROR(*call.status)) {
      failed.push_back("callback for " + guidName(call.guid) + " " + statusName(*call.status));
    }
  }
  if (!failed.empty()) {
    // The number covers callbacks as well as steps, though the text says only "steps".
    out += "; " + std::to_string(failed.size()) + (failed.size() == 1 ? " step" : " steps") + " returned an error: ";
    for (size_t i = 0; i < failed.size(); i++) {
      out += (i == 0 ? "" : ", ") + failed[i];
    }
  }
  return out;
}

void printReport(std::ostream& out, Machine& machine, const BootResult& result) {
  out << reportHeadline(machine, result) << '\n';
  // A boot that reached the handoff has no reason, and the line is left out.
  if (std::optional<StopReason> reason = explainStop(machine, result)) {
    out << "Why: " << reason->text() << '\n';
  }
  // The number comes from the context's counter, while the example is looked up in the trace.
  if (uint32_t undecoded = machine.context().undecodedAccesses()) {
    out << "Undecoded: " << undecoded << (undecoded == 1 ? " access" : " accesses")
        << " nothing decodes, the first: " << firstUndecodedAccess(machine.trace()) << '\n';
  }
  if (result.hostNs) {
    // The one line that differs from run to run.
    out << "Host time: " << format("%.3f ms", static_cast<double>(*result.hostNs) / 1e6)
        << " to build the board and boot it\n";
  }
  out << "Module: " << machine.module().description() << "\n";
  out << "Board \"" << machine.board().name << "\", boot mode " << format("0x%02" PRIx32, machine.board().bootMode);
  if (!machine.board().description.empty()) {
    out << ": " << machine.board().description;
  }
  out << "\n\n";

  // Each step, then each callback, with its time and, where it waited, its longest wait.
  std::vector<WaitSummary> waits = summarizeWaits(machine.trace(), machine.clock().now(), hookTimes(machine, result));
  std::vector<TimedRow> steps;
  for (const StepRecord& step : result.steps) {
    steps.push_back({step.name, stepStatus(step), step.startNs, step.endNs});
  }
  // The first steps.size() summaries belong to these rows.
  printTimedRows(out, "Steps", steps, waits.begin());

  out << "\nPPIs installed\n";
  for (const auto& ppi : machine.pei().ppis()) {
    // The widths are minimums: a longer name is printed whole and shifts the rest of its line.
    out << format("  %-40s by %-22s at %s%s\n", guidName(ppi.guid).c_str(), ppi.installer.c_str(),
                  microseconds(ppi.timeNs).c_str(), ppi.replaced ? "  (re-installed over)" : "");
  }

  std::vector<TimedRow> callbacks;
  for (const auto& call : machine.pei().callbackCalls()) {
    // Calls have no note to fall back on, so a missing status is always shown as "did not return".
    callbacks.push_back(
        {guidName(call.guid), call.status ? statusName(*call.status) : "did not return", call.startNs, call.endNs});
  }
  out << '\n';
  if (callbacks.empty()) {
    out << "Callbacks\n  none\n";
  } else {
    // Skips the steps' summaries: after 3 steps, the first callback's is at index 3. This holds
    // only while both tables keep the order of hookTimes.
    printTimedRows(out, "Callbacks", callbacks, waits.begin() + static_cast<ptrdiff_t>(steps.size()));
  }

  out << "\nNotifications registered\n";
  if (machine.pei().notifications().empty()) {
    out << "  none\n";
  }
  for (const auto& n : machine.pei().notifications()) {
    out << format("  %-40s by %-22s called %u %s\n", guidName(n.guid).c_str(), n.registrant.c_str(), n.calls,
                  n.calls == 1 ? "time" : "times");
  }

  out << "\nPCD values\n";
  if (machine.pei().others().pcd().empty()) {
    out << "  none\n";
  }
  for (const auto& [token, value] : machine.pei().others().pcd()) {
    std::string text;
    // Only the first byte of a boolean counts, so its value must hold at least one. Other values
    // are printed byte by byte in stored order, not as one number.
    if (value.isBoolean) {
      text = value.bytes[0] != 0 ? "true" : "false";
    } else {
      for (uint8_t byte : value.bytes) {
        text += format("%02x ", byte);
      }
    }
    out << format("  token %-4u %s\n", token, text.c_str());
  }

  out << "\nExtended CMOS written\n";
  if (machine.rtc().extendedWritten().empty()) {
    out << "  none\n";
  }
  for (uint8_t index : machine.rtc().extendedWritten()) {
    // Shows what the register holds at the end of the boot, not each write made to it.
    out << format("  0x%02x = 0x%02x\n", index, machine.rtc().extended().get(index));
  }

  out << "\nHOB list\n";
  for (const DecodedHob& hob : decodeHobList(machine)) {
    out << format("  %08" PRIx32 "  %4u  ", hob.address, hob.length) << hob.summary << '\n';
    for (const std::string& line : hob.details) {
      // Indented to stand under the summary, past the address and length columns.
      out << "                  " << line << '\n';
    }
  }

  out << "\nMTRRs and the memory types they give\n";
  std::vector<MemoryTypeRange> map = effectiveMemoryMap(machine.cpu());
  // An empty map means that the MTRRs are off, not that memory has no type.
  if (map.empty()) {
    out << "  disabled\n";
  }
  for (const MemoryTypeRange& range : map) {
    // Prints the last byte, not the one after it: a range ending at 0xA0000 shows 0x00009ffff.
    // Nine digits hold the 36 bits of the address space.
    out << format("  0x%09" PRIx64 "..0x%09" PRIx64 "  %s\n", range.start, range.end - 1, range.type.c_str());
  }

  TraceCounts counts = countTrace(machine.trace());
  out << "\nCounts\n";
  out << "  I2C transfers           " << counts.i2cTransfers << '\n';
  out << "  sideband transactions   " << counts.sidebandTransactions << '\n';
  out << "  PEI service calls       " << counts.serviceCalls << '\n';
  out << "  accesses and calls      " << counts.operations << '\n';
  // Can be far below the number of accesses and calls, since an access repeated many times is held
  // as one entry.
  out << "  trace entries           " << machine.trace().size() << " (repeats folded)\n";
  out << "  undecoded accesses      " << machine.context().undecodedAccesses() << '\n';
}

}  // namespace sim
