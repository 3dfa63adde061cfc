#include "trace/TracePrinting.h"

#include <fnmatch.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <istream>
#include <optional>
#include <ostream>
#include <unordered_set>

#include "base/Text.h"

namespace sim {

const char* spaceName(Space space) {
  switch (space) {
    case Space::Mmio: return "mmio";
    case Space::Io: return "io";
    case Space::Msr: return "msr";
    case Space::ControlRegister: return "cr";
    case Space::Cpuid:
    case Space::Instruction: return "cpu";
    case Space::Memory: return "mem";
    case Space::I2c: return "i2c";
    case Space::MessageBus: return "sideband";
    case Space::Service: return "pei";
    case Space::Bench: return "bench";
  }
  return "?";
}

// --- Text ---------------------------------------------------------------------------

std::string describeAgain(const TraceEntry& e) {
  char text[96];
  int n = std::snprintf(text, sizeof text, "again #%" PRIu32 "..#%" PRIu64 " x%" PRIu64, e.address,
                        e.address + e.value - 1, uint64_t{e.repeat} + 1);
  if (e.repeat != 0) {
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " every %.3f us",
                       static_cast<double>(e.periodNs) / 1000.0);
  }
  return std::string(text, static_cast<size_t>(n));
}

std::string formatEntry(const TraceEntry& e) {
  char line[160];
  double us = static_cast<double>(e.timeNs) / 1000.0;
  if (isAgain(e)) {
    int n = std::snprintf(line, sizeof line, "%12.3f us  ", us);
    return std::string(line, static_cast<size_t>(n)) + describeAgain(e);
  }
  int n = std::snprintf(line, sizeof line, "%12.3f us  %-8s %s ", us, spaceName(e.space), e.write ? "W" : "R");
  std::string text(line, static_cast<size_t>(n));
  switch (e.space) {
    case Space::Mmio:
    case Space::Memory: n = std::snprintf(line, sizeof line, "%08" PRIx32, e.address); break;
    case Space::Io: n = std::snprintf(line, sizeof line, "    %04" PRIx32, e.address); break;
    case Space::Msr:
    case Space::Cpuid: n = std::snprintf(line, sizeof line, "%8" PRIx32, e.address); break;
    case Space::ControlRegister: n = std::snprintf(line, sizeof line, "     CR%" PRIu32, e.address); break;
    case Space::I2c:
      // bus:target+register
      n = std::snprintf(line, sizeof line, "%u:%03x+%02" PRIx32, e.i2c() ? e.i2c()->bus : 0,
                        e.i2c() ? e.i2c()->target : 0, e.address);
      break;
    case Space::MessageBus:
      // port:register
      n = e.sideband() ? std::snprintf(line, sizeof line, "%02x:%05" PRIx32, e.sideband()->port, e.address)
                       : std::snprintf(line, sizeof line, "%8" PRIx32, e.address);
      break;
    default: n = std::snprintf(line, sizeof line, "        "); break;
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
    text += "  ";
    text += e.detail;
  }
  return text;
}

void printTrace(std::ostream& out, const Trace& trace, size_t first) {
  const auto& entries = trace.entries();
  char index[16];
  for (size_t i = first; i < entries.size(); i++) {
    std::snprintf(index, sizeof index, "%7zu ", i);
    out << index << formatEntry(entries[i]) << '\n';
  }
}

// --- JSON lines ---------------------------------------------------------------------

namespace {

using nlohmann::json;

const Space kSpaces[] = {Space::Mmio,       Space::Io,          Space::Msr,    Space::ControlRegister,
                         Space::Cpuid,      Space::Instruction, Space::Memory, Space::I2c,
                         Space::MessageBus, Space::Service,     Space::Bench};

// A JSON number above 2^53 loses its low bits in jq or JavaScript: a 64-bit register
// value is written as a hex string.
bool wideValue(Space space) { return space == Space::Msr; }

bool hasDirection(Space space) {
  return space != Space::Service && space != Space::Bench && space != Space::Instruction && space != Space::Cpuid;
}

// `access` is the number of the first access the line stands for, as `peiboard diff` and
// --stop-at count them; a folded trace's lines have none.
json jsonLine(const TraceEntry& e, std::optional<uint64_t> access = std::nullopt) {
  json line = {{"t_ns", e.timeNs}, {"space", spaceName(e.space)}, {"addr", e.address}};
  if (access) {
    line["n"] = *access;
  }
  line["value"] = wideValue(e.space) ? json(hex(e.value)) : json(e.value);
  if (isAgain(e)) {
    line["name"] = e.name;
    line["from"] = e.address;
    line["entries"] = e.value;
    line["count"] = e.repeat + 1;
    if (e.repeat != 0) {
      line["period_ns"] = e.periodNs;
    }
    return line;
  }
  if (hasDirection(e.space)) {
    line["dir"] = e.write ? "w" : "r";
  }
  if (e.width != 0) {
    line["width"] = e.width * 8;
  }
  if (e.name != nullptr) {
    line["name"] = e.name;
  }
  if (e.repeat != 0) {
    line["count"] = e.repeat + 1;
  }
  if (e.name == kSpinName && e.tscHz != 0) {
    // When the spin read the TSC last, and the TSC's frequency: a repetition of the spin
    // in a folded trace reads the TSC of its own time from them.
    line["last_read_ns"] = e.timeNs + e.lastReadAfterNs;
    line["tsc_hz"] = e.tscHz;
  }
  if (e.pci != kNoPciAddress) {
    line["pci"] = {{"bus", e.pci >> 20},
                   {"device", (e.pci >> 15) & 0x1F},
                   {"function", (e.pci >> 12) & 7},
                   {"register", e.pci & 0xFFF}};
  }
  if (const I2cTransfer* i2c = e.i2c()) {
    line["bus"] = i2c->bus;
    line["device"] = i2c->target;
    line["register"] = e.address;
    line["ack"] = i2c->acknowledged;
  } else if (const SidebandTransaction* sideband = e.sideband()) {
    line["port"] = sideband->port;
    line["opcode"] = sideband->opcode;
    line["byte_enables"] = sideband->byteEnables;
    line["register"] = e.address;
  } else if (e.space == Space::Service) {
    line["service"] = e.name != nullptr ? e.name : "";
    line["status"] = e.value;
  }
  if (!e.detail.empty()) {
    line["detail"] = e.detail;
  }
  return line;
}

// The stored entries with every "again" run expanded, each line carrying its count, and
// only those that meet every filter, with the number of the first access each stands
// for: identical accesses in a row count one by one, a busy wait's spin once.
template <typename Visit>
void forEachExpandedLine(const std::vector<TraceEntry>& entries, const std::vector<TraceFilter>& filters, Visit visit) {
  Trace::Reader reader(entries, true);
  uint64_t access = 1;
  while (const TraceEntry* e = reader.next()) {
    if (meetsEvery(filters, *e)) {
      visit(*e, access);
    }
    access += e->name == kSpinName ? 1 : uint64_t{e->repeat} + 1;
  }
}

// Reading a line back: a field of the kind asked for, or a message naming it.
const json& field(const json& line, const char* key) {
  if (!line.contains(key)) {
    throw TraceFormatError(std::string("no \"") + key + "\"");
  }
  return line[key];
}

uint64_t number(const json& line, const char* key, uint64_t maximum) {
  const json& value = field(line, key);
  uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<uint64_t>();
  } else if (value.is_string() && value.get<std::string>().starts_with("0x")) {
    std::string digits = value.get<std::string>().substr(2);
    size_t used = 0;
    try {
      n = std::stoull(digits, &used, 16);
    } catch (const std::exception&) {
      used = std::string::npos;
    }
    if (digits.empty() || used != digits.size()) {
      throw TraceFormatError(std::string("\"") + key + "\" is not a hex number");
    }
  } else {
    throw TraceFormatError(std::string("\"") + key + "\" is not a number from 0");
  }
  if (n > maximum) {
    throw TraceFormatError(std::string("\"") + key + "\" is larger than " + hex(maximum));
  }
  return n;
}

// Names and details read back live as long as the process, as those of a recording.

Space spaceNamed(const std::string& name, bool hasName) {
  if (name == "cpu") {
    // CPUID is the one processor operation recorded without a name.
    return hasName ? Space::Instruction : Space::Cpuid;
  }
  for (Space space : kSpaces) {
    if (name == spaceName(space)) {
      return space;
    }
  }
  throw TraceFormatError("unknown space '" + name + "'");
}

// The keys each kind of line is written with. Any other is refused: a misspelt key would
// otherwise be left unread, and an "again" line with its name misspelt read as an access.
const std::vector<std::string> kAccessKeys = {
    "t_ns", "space",  "addr",     "value", "dir",  "width",  "name",         "count",   "last_read_ns", "tsc_hz", "pci",
    "bus",  "device", "register", "ack",   "port", "opcode", "byte_enables", "service", "status",       "detail", "n"};
const std::vector<std::string> kAgainKeys = {"t_ns", "space",   "addr",  "value",    "name",
                                             "from", "entries", "count", "period_ns"};
const std::vector<std::string> kPciKeys = {"bus", "device", "function", "register"};

bool isOneOf(const std::string& key, const std::vector<std::string>& keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Refuses a key of `object` that is not one of `known`; `what` names the object.
void refuseUnknownKeys(const json& object, const std::vector<std::string>& known, const std::string& what) {
  for (const auto& item : object.items()) {
    if (!isOneOf(item.key(), known)) {
      std::string list;
      for (const std::string& key : known) {
        list += (list.empty() ? "" : ", ") + key;
      }
      throw TraceFormatError("unknown key \"" + item.key() + "\" in " + what + didYouMean(item.key(), known) +
                             "; known: " + list);
    }
  }
}

// Refuses an access line that carries a key only an "again" line has: its name is
// most likely a misspelling of "again".
void refuseAgainKeysOnAnAccess(const json& line, const char* name) {
  for (const std::string& key : kAgainKeys) {
    if (line.contains(key) && !isOneOf(key, kAccessKeys)) {
      throw TraceFormatError(
          "\"" + key + "\" belongs to an \"" + kAgainName + "\" line, but this line's name is " +
          (name != nullptr ? "\"" + std::string(name) + "\"" + didYouMean(name, {kAgainName}) : "missing"));
    }
  }
}

TraceEntry entryFromLine(const json& line, size_t index) {
  if (!line.is_object()) {
    throw TraceFormatError("not a JSON object");
  }
  const json& space = field(line, "space");
  if (!space.is_string()) {
    throw TraceFormatError("\"space\" is not a string");
  }
  const char* name = nullptr;
  if (line.contains("name")) {
    if (!line["name"].is_string()) {
      throw TraceFormatError("\"name\" is not a string");
    }
    name = Trace::lastingName(line["name"].get<std::string>());
  }
  TraceEntry e{};
  e.timeNs = number(line, "t_ns", UINT64_MAX);
  e.space = spaceNamed(space.get<std::string>(), name != nullptr);
  e.name = name;
  e.pci = kNoPciAddress;
  if (line.contains("count")) {
    uint64_t count = number(line, "count", uint64_t{UINT32_MAX} + 1);
    if (count == 0) {
      throw TraceFormatError("\"count\" is 0");
    }
    e.repeat = static_cast<uint32_t>(count - 1);
  }
  if (isAgain(e)) {
    refuseUnknownKeys(line, kAgainKeys, "an \"again\" line");
    e.address = static_cast<uint32_t>(number(line, "from", UINT32_MAX));
    e.value = number(line, "entries", UINT32_MAX);
    // The run repeated lies before the line that repeats it.
    if (e.value == 0 || e.address + e.value > index) {
      throw TraceFormatError("the run it repeats does not lie before it");
    }
    if (e.repeat != 0) {
      e.periodNs = number(line, "period_ns", UINT64_MAX);
    }
    return e;
  }
  refuseAgainKeysOnAnAccess(line, name);
  refuseUnknownKeys(line, kAccessKeys, "an access");
  if (line.contains("n")) {
    // The access's number follows from the lines before it: checked for its form only.
    number(line, "n", UINT64_MAX);
  }
  e.address = static_cast<uint32_t>(number(line, "addr", UINT32_MAX));
  e.value = number(line, "value", UINT64_MAX);
  e.write = line.contains("dir") && line["dir"] == "w";
  if (name == kSpinName && line.contains("tsc_hz")) {
    e.tscHz = number(line, "tsc_hz", UINT64_MAX);
    uint64_t lastReadNs = number(line, "last_read_ns", UINT64_MAX);
    if (lastReadNs < e.timeNs) {
      throw TraceFormatError("\"last_read_ns\" is before \"t_ns\"");
    }
    e.lastReadAfterNs = lastReadNs - e.timeNs;
  }
  e.width = line.contains("width") ? static_cast<uint8_t>(number(line, "width", 64) / 8) : 0;
  if (line.contains("pci")) {
    const json& pci = line["pci"];
    if (!pci.is_object()) {
      throw TraceFormatError("\"pci\" is not an object");
    }
    refuseUnknownKeys(pci, kPciKeys, "\"pci\"");
    e.pci = static_cast<uint32_t>(number(pci, "bus", 0xFF) << 20 | number(pci, "device", 0x1F) << 15 |
                                  number(pci, "function", 7) << 12 | number(pci, "register", 0xFFF));
  }
  if (e.space == Space::I2c && line.contains("bus")) {
    e.decoded = I2cTransfer{static_cast<uint8_t>(number(line, "bus", 0xFF)),
                            static_cast<uint16_t>(number(line, "device", 0x3FF)), field(line, "ack") == true};
  } else if (e.space == Space::MessageBus && line.contains("port")) {
    e.decoded = SidebandTransaction{static_cast<uint8_t>(number(line, "port", 0xFF)),
                                    static_cast<uint8_t>(number(line, "opcode", 0xFF)),
                                    static_cast<uint8_t>(number(line, "byte_enables", 0xFF))};
  }
  if (line.contains("detail")) {
    if (!line["detail"].is_string()) {
      throw TraceFormatError("\"detail\" is not a string");
    }
    e.detail = Trace::intern(line["detail"].get<std::string>());
  }
  return e;
}

// Why fnmatch would not take the glob as written, or "" when it would: it reads a '['
// that no ']' closes, or a '\\' with nothing after it, as no pattern at all.
std::string globFault(const std::string& glob) {
  for (size_t i = 0; i < glob.size(); i++) {
    if (glob[i] == '\\') {
      if (++i == glob.size()) {
        return "the '\\' at its end escapes nothing";
      }
    } else if (glob[i] == '[') {
      size_t close = i + 1;
      if (close < glob.size() && (glob[close] == '!' || glob[close] == '^')) {
        close++;
      }
      // A ']' first in the set is one of its characters.
      close = glob.find(']', close + 1);
      if (close == std::string::npos) {
        return "the '[' at character " + std::to_string(i + 1) + " opens a set that no ']' closes";
      }
      i = close;
    }
  }
  return "";
}

}  // namespace

TraceFilter::TraceFilter(const std::string& condition) {
  size_t equals = condition.find('=');
  std::string key = condition.substr(0, equals);
  text_ = equals == std::string::npos ? "" : condition.substr(equals + 1);
  auto refuse = [&](const std::string& why) { throw TraceFormatError("--filter " + condition + ": " + why); };
  if (equals == std::string::npos || text_.empty()) {
    refuse("expected space=NAME, addr=LO..HI, dir=r|w, name=GLOB, i2c=BUS:ADDRESS or pci=BUS:DEVICE.FUNCTION");
  }
  // A number in C's notation (0x34, 52) from 0 to maximum, with no sign (stoull would take
  // "-1" for the largest); `what` names it in the message.
  auto number = [&](const std::string& digits, uint64_t maximum, const std::string& what) {
    size_t used = 0;
    uint64_t value = 0;
    try {
      value = std::stoull(digits, &used, 0);
    } catch (const std::exception&) {
      used = std::string::npos;
    }
    if (digits.empty() || digits[0] == '-' || used != digits.size() || value > maximum) {
      refuse("'" + digits + "' is not " + what + " from 0 to " + hex(maximum));
    }
    return value;
  };
  // The text split at the first `mark`, or a refusal that shows the form expected.
  auto split = [&](const std::string& text, char mark, const std::string& form) {
    size_t at = text.find(mark);
    if (at == std::string::npos) {
      refuse("expected " + form);
    }
    return std::pair{text.substr(0, at), text.substr(at + 1)};
  };
  if (key == "space") {
    field_ = Field::Space;
    if (std::none_of(std::begin(kSpaces), std::end(kSpaces), [&](Space s) { return text_ == spaceName(s); })) {
      refuse("no such space (mmio, io, msr, cr, cpu, mem, i2c, sideband, pei, bench)");
    }
  } else if (key == "addr") {
    field_ = Field::Address;
    size_t dots = text_.find("..");
    low_ = number(text_.substr(0, dots), UINT32_MAX, "an address");
    high_ = dots == std::string::npos ? low_ : number(text_.substr(dots + 2), UINT32_MAX, "an address");
    if (high_ < low_) {
      refuse("the range ends before it begins");
    }
  } else if (key == "dir") {
    field_ = Field::Direction;
    if (text_ != "r" && text_ != "w") {
      refuse("expected dir=r or dir=w");
    }
  } else if (key == "name") {
    field_ = Field::Name;
    if (std::string fault = globFault(text_); !fault.empty()) {
      refuse(fault);
    }
  } else if (key == "i2c") {
    field_ = Field::I2cDevice;
    auto [bus, address] = split(text_, ':', "i2c=BUS:ADDRESS");
    low_ = number(bus, 0xFF, "a bus");
    high_ = number(address, 0x3FF, "a 7- or 10-bit address");
  } else if (key == "pci") {
    field_ = Field::PciFunction;
    const std::string form = "pci=BUS:DEVICE.FUNCTION";
    auto [bus, rest] = split(text_, ':', form);
    auto [device, function] = split(rest, '.', form);
    // The bits above the register of an entry's PCI address.
    low_ = number(bus, 0xFF, "a bus") << 8 | number(device, 0x1F, "a device") << 3 | number(function, 7, "a function");
  } else {
    refuse("no such field (space, addr, dir, name, i2c, pci)");
  }
}

bool TraceFilter::matches(const TraceEntry& e) const {
  switch (field_) {
    case Field::Space: return text_ == spaceName(e.space);
    case Field::Address: return e.address >= low_ && e.address <= high_;
    case Field::Direction: return hasDirection(e.space) && e.write == (text_ == "w");
    case Field::Name: return e.name != nullptr && fnmatch(text_.c_str(), e.name, 0) == 0;
    case Field::I2cDevice: return e.i2c() != nullptr && e.i2c()->bus == low_ && e.i2c()->target == high_;
    case Field::PciFunction: return e.pci != kNoPciAddress && e.pci >> 12 == low_;
  }
  return false;
}

bool meetsEvery(const std::vector<TraceFilter>& filters, const TraceEntry& entry) {
  return std::all_of(filters.begin(), filters.end(), [&](const TraceFilter& f) { return f.matches(entry); });
}

void writeFoldedTrace(std::ostream& out, const std::vector<TraceEntry>& entries) {
  for (const TraceEntry& e : entries) {
    out << jsonLine(e).dump() << '\n';
  }
}

void writeExpandedTrace(std::ostream& out, const std::vector<TraceEntry>& entries,
                        const std::vector<TraceFilter>& filters) {
  forEachExpandedLine(entries, filters,
                      [&](const TraceEntry& e, uint64_t access) { out << jsonLine(e, access).dump() << '\n'; });
}

uint64_t expandedTraceLines(const std::vector<TraceEntry>& entries, const std::vector<TraceFilter>& filters) {
  // A folded record may stand for more entries than anything could read through.
  uint64_t stored = Trace::countStored(entries);
  if (stored > kExpandedTraceLineLimit * 100) {
    return stored;
  }
  uint64_t lines = 0;
  forEachExpandedLine(entries, filters, [&](const TraceEntry&, uint64_t) { lines++; });
  return lines;
}

std::vector<TraceEntry> readFoldedTrace(std::istream& in, const std::string& source) {
  std::vector<TraceEntry> entries;
  std::string text;
  // The keys of each object open while a line is parsed: JSON keeps the last of two
  // equal keys, and a line that gives one twice says two things.
  std::vector<std::unordered_set<std::string>> openObjects;
  auto refuseDuplicateKeys = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      openObjects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      openObjects.pop_back();
    } else if (event == json::parse_event_t::key && !openObjects.back().insert(parsed.get<std::string>()).second) {
      throw TraceFormatError("duplicate key \"" + parsed.get<std::string>() + "\"");
    }
    return true;
  };
  for (size_t lineNumber = 1; std::getline(in, text); lineNumber++) {
    openObjects.clear();
    try {
      entries.push_back(entryFromLine(json::parse(text, refuseDuplicateKeys), entries.size()));
    } catch (const json::exception& error) {
      throw TraceFormatError(source + ":" + std::to_string(lineNumber) + ": " + error.what());
    } catch (const TraceFormatError& error) {
      throw TraceFormatError(source + ":" + std::to_string(lineNumber) + ": " + error.what());
    }
  }
  return entries;
}

}  // namespace sim
