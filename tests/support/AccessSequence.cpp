/*
 * Turns trace entries into short text lines and compares them with the lines a test expects. A
 * line is a key, what was accessed, optionally followed by two spaces and a label such as a
 * register name, a failed status or a spin's length. Expected accesses go through the same key
 * code as traced ones, so both sides are spelled alike. The selecting functions cut a recording
 * down by space, by step or by matching lines, and the comparison reports the first difference
 * with the lines around it.
 */
#include "support/AccessSequence.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "trace/TracePrinting.h"

namespace bench_test {

namespace {

// What the module did: every field of the line but the bench's name for it.
std::string keyOf(const sim::TraceEntry& e) {
  // The entry's repeat count goes into neither key nor label, so a folded entry gives one line
  // however many accesses it stands for.
  std::string line = sim::spaceName(e.space);
  char text[64];
  switch (e.space) {
    case sim::Space::Instruction:
      return line + " " + (e.name == sim::kSpinName ? "spin" : e.name != nullptr ? e.name : "?");
    case sim::Space::Cpuid: std::snprintf(text, sizeof text, " CPUID %" PRIX32, e.address); return line + text;
    case sim::Space::Service:
    case sim::Space::Bench:
      line += " ";
      line += e.name != nullptr ? e.name : "?";
      if (!e.detail.empty()) {
        line += " ";
        line += e.detail;
      }
      return line;
    default: break;
  }
  line += e.write ? " W " : " R ";
  // An I2C transfer to register 0x05 of device 0x34 on bus 4 reads "4:34+05". An entry without its
  // bus details falls through to the plain address forms below.
  if (e.space == sim::Space::I2c && e.i2c() != nullptr) {
    std::snprintf(text, sizeof text, "%u:%02X+%02" PRIX32, unsigned{e.i2c()->bus}, unsigned{e.i2c()->target},
                  e.address);
  } else if (e.space == sim::Space::MessageBus && e.sideband() != nullptr) {
    std::snprintf(text, sizeof text, "%02X:%" PRIX32 " op %02X be %X", unsigned{e.sideband()->port}, e.address,
                  unsigned{e.sideband()->opcode}, unsigned{e.sideband()->byteEnables});
  } else if (e.width != 0) {
    std::snprintf(text, sizeof text, "%" PRIX32 "/%u", e.address, unsigned{e.width});
  } else {
    std::snprintf(text, sizeof text, "%" PRIX32, e.address);
  }
  line += text;
  // Only a write shows its value: two reads of one register that returned different values give
  // the same line.
  if (e.write) {
    std::snprintf(text, sizeof text, " %02" PRIX64, e.value);
    line += text;
  }
  if (e.i2c() != nullptr && !e.i2c()->acknowledged) {
    line += " nack";
  }
  return line;
}

// What the bench calls the access: the register's name, a failed call's status, how
// long a spin lasted (until `next`, the access after it, when there is one).
std::string labelOf(const sim::TraceEntry& e, const sim::TraceEntry* next) {
  char text[32];
  if (e.name == sim::kSpinName) {
    // A spin's length is taken from the start of the entry after it, so the last one in a list has
    // no label. 1500 ns gives "1.500 us".
    if (next == nullptr) {
      return {};
    }
    std::snprintf(text, sizeof text, "%.3f us", static_cast<double>(next->timeNs - e.timeNs) / 1000.0);
    return text;
  }
  if (e.space == sim::Space::Service) {
    if (e.value == 0) {
      return {};
    }
    std::snprintf(text, sizeof text, "-> %08" PRIX64, e.value);
    return text;
  }
  if (e.space == sim::Space::Bench || e.space == sim::Space::Instruction || e.name == nullptr) {
    return {};
  }
  return e.name;
}

std::string lineOf(const sim::TraceEntry& e, const sim::TraceEntry* next) {
  std::string label = labelOf(e, next);
  return label.empty() ? keyOf(e) : keyOf(e) + "  " + label;
}

// A table's line describes the access whether or not it gives the bench's name.
bool describes(std::string_view expected, std::string_view line) {
  // Without two spaces in the line, find gives npos and substr returns the whole line.
  return expected == line || expected == line.substr(0, line.find("  "));
}

}  // namespace

std::vector<std::string> accessLines(const std::vector<sim::TraceEntry>& accesses) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < accesses.size(); i++) {
    lines.push_back(lineOf(accesses[i], i + 1 < accesses.size() ? &accesses[i + 1] : nullptr));
  }
  return lines;
}

// The entry has no name, so the line never carries a label. An expected value counts only for a
// write; one left out is written as 00.
std::string accessLine(const Access& a) {
  return keyOf(
      {0, a.space, a.write, a.width.value_or(0), a.address, a.value.value_or(0), nullptr, sim::kNoPciAddress, 0, {}});
}

std::vector<std::string> accessLines(const std::vector<Access>& expected) {
  std::vector<std::string> lines;
  lines.reserve(expected.size());
  for (const Access& a : expected) {
    lines.push_back(accessLine(a));
  }
  return lines;
}

// Works on its own copy and keeps the order. Spins labelled from the result are measured to the
// next entry kept, not to the next one recorded.
std::vector<sim::TraceEntry> inSpaces(std::vector<sim::TraceEntry> accesses, std::initializer_list<sim::Space> spaces) {
  std::erase_if(accesses, [&](const sim::TraceEntry& e) {
    return std::find(spaces.begin(), spaces.end(), e.space) == spaces.end();
  });
  return accesses;
}

std::vector<sim::TraceEntry> stepAccesses(const std::vector<sim::TraceEntry>& accesses, std::string_view step) {
  std::vector<sim::TraceEntry> found;
  bool inside = false;
  for (const sim::TraceEntry& e : accesses) {
    // A step runs from its marker to the next "step" entry. The markers themselves are left out,
    // other bench entries inside are kept, and steps with the same detail are joined.
    if (e.space == sim::Space::Bench && e.name != nullptr && std::string_view(e.name) == "step") {
      inside = e.detail == step;
    } else if (inside) {
      found.push_back(e);
    }
  }
  return found;
}

std::vector<sim::TraceEntry> upTo(const std::vector<sim::TraceEntry>& accesses, std::string_view last) {
  const std::vector<std::string> lines = accessLines(accesses);
  auto to = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return describes(last, l); });
  if (to == lines.end()) {
    return {};
  }
  // There is one line per access, so a position in lines is also one in accesses; the + 1 includes
  // the matching access.
  return {accesses.begin(), accesses.begin() + (to - lines.begin()) + 1};
}

std::vector<sim::TraceEntry> fromTo(const std::vector<sim::TraceEntry>& accesses, std::string_view first,
                                    std::string_view last) {
  const std::vector<std::string> lines = accessLines(accesses);
  auto from = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return describes(first, l); });
  // The search starts at the first match itself, so one access may be both ends. If nothing
  // matched first, from is already the end and the check below covers both cases.
  auto to = std::find_if(from, lines.end(), [&](const std::string& l) { return describes(last, l); });
  if (to == lines.end()) {
    return {};
  }
  return {accesses.begin() + (from - lines.begin()), accesses.begin() + (to - lines.begin()) + 1};
}

std::vector<std::string> linesWithDelays(const std::vector<sim::TraceEntry>& accesses,
                                         std::initializer_list<sim::Space> spaces) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < accesses.size(); i++) {
    if (std::optional<TracedDelay> delay = delayAt(accesses, i)) {
      lines.push_back(waitLine(delay->microseconds));
      // The delay's end is one past its last access; the loop's i++ then lands on it. The whole
      // delay becomes one line, whatever spaces were asked for.
      i = delay->end - 1;
    } else if (std::find(spaces.begin(), spaces.end(), accesses[i].space) != spaces.end()) {
      // The following access comes from the unfiltered list, so a spin's length is right even when
      // its neighbour is not shown.
      lines.push_back(lineOf(accesses[i], i + 1 < accesses.size() ? &accesses[i + 1] : nullptr));
    }
  }
  return lines;
}

::testing::AssertionResult sameAccesses(const std::vector<sim::TraceEntry>& accesses,
                                        const std::vector<std::string>& expected) {
  return sameLines(accessLines(accesses), expected);
}

::testing::AssertionResult sameLines(const std::vector<std::string>& seen, const std::vector<std::string>& expected) {
  size_t at = 0;
  while (at < seen.size() && at < expected.size() && describes(expected[at], seen[at])) {
    at++;
  }
  // Equal only if both lists ran out together; a list that is merely a prefix of the other fails
  // at the shorter one's length.
  if (at == seen.size() && at == expected.size()) {
    return ::testing::AssertionSuccess();
  }
  constexpr size_t kContext = 4;
  auto show = [](::testing::AssertionResult& out, const char* mark, size_t index, const std::string& line) {
    char number[24];
    std::snprintf(number, sizeof number, "  %s #%-5zu ", mark, index);
    out << number << line << "\n";
  };
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "access #" << at << " differs (" << seen.size() << " seen, " << expected.size() << " expected)\n";
  // The test before subtracting keeps the unsigned index from wrapping: a difference at 2 shows
  // from 0, one at 10 from 6.
  for (size_t i = at > kContext ? at - kContext : 0; i < at; i++) {
    show(failure, " ", i, seen[i]);
  }
  for (size_t i = at; i < at + kContext && i < expected.size(); i++) {
    show(failure, "-", i, expected[i]);
  }
  if (at >= expected.size()) {
    failure << "  - (nothing more expected)\n";
  }
  for (size_t i = at; i < at + kContext && i < seen.size(); i++) {
    show(failure, "+", i, seen[i]);
  }
  if (at >= seen.size()) {
    failure << "  + (nothing more seen)\n";
  }
  return failure << "  (- expected, + seen)";
}

}  // namespace bench_test
