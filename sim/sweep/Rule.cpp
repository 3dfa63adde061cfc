// A rule in words, made from its fields alone, and the command that reproduces a point.
#include <algorithm>

#include "base/Outcome.h"
#include "pi/Names.h"
#include "sweep/Sweep.h"

namespace sim {

namespace {

struct PromiseName {
  Promise promise;
  const char* text;
  const char* key;
};
// Every Promise needs its row here, because promiseName dereferences whatever its search finds.
// The keys must stay distinct, since promiseNamed maps them back to their values.
constexpr PromiseName kPromiseNames[] = {
    {Promise::NoHardwareAccess, "no hardware access", "no_hardware_access"},
    {Promise::NoSmbusDeviceWrite, "no write to the SMBus device", "no_smbus_device_write"},
    {Promise::NoHob, "no HOB created", "no_hob"},
    {Promise::NoPpi, "no PPI installed", "no_ppi"},
};

const PromiseName& promiseName(Promise promise) {
  return *std::find_if(std::begin(kPromiseNames), std::end(kPromiseNames),
                       [&](const PromiseName& name) { return name.promise == promise; });
}

// A linear search keeps the list in insertion order, which a set would not.
void addOnce(std::vector<std::string>& outcomes, const std::string& outcome) {
  if (std::find(outcomes.begin(), outcomes.end(), outcome) == outcomes.end()) {
    outcomes.push_back(outcome);
  }
}

// "a", "a or b", "a, b or c".
std::string alternatives(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); i++) {
    // The first word is tested before the last, so a lone word gets no separator. With three
    // words, the second gets a comma and the third " or ".
    text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  }
  return text;
}

// With "reset" as the fault's outcome and asTheBoard set, this gives "ends in reset or as the
// board's own boot". The outcomes taken away follow as a clause of their own, because they hold
// only on boards that end in one of them.
std::string outcomesText(const AllowedOutcomes& outcomes) {
  std::vector<std::string> allowed;
  for (const std::string& outcome : outcomes.ofTheFault) {
    allowed.push_back("in " + outcome);
  }
  if (outcomes.asTheBoard) {
    allowed.push_back("as the board's own boot");
  }
  std::string text = "ends " + alternatives(allowed);
  if (!outcomes.takenAway.empty()) {
    text +=
        "; in handoff where the board's own is " + alternatives(outcomes.takenAway) + ": " + outcomes.takenAwayBecause;
  }
  return text;
}

std::string statusText(const HookStatus& status, const AllowedOutcomes& outcomes) {
  switch (status.kind) {
    case HookStatus::Kind::AsWithoutFault:
      // The exceptions to the board's own status go in one pair of parentheses, so it is opened
      // only when at least one of the two lists has an entry.
      if (!outcomes.ofTheFault.empty() || !outcomes.takenAway.empty()) {
        std::string text = "returns as without the fault (";
        if (!outcomes.ofTheFault.empty()) {
          text += "or does not return where the boot ends inside it in " + alternatives(outcomes.ofTheFault);
        }
        if (!outcomes.takenAway.empty()) {
          // The std::string makes this a string concatenation, as two character pointers cannot be
          // added. The semicolon appears only when the clause about the fault's own outcomes came
          // before.
          text += std::string(outcomes.ofTheFault.empty() ? "" : "; ") + "EFI_SUCCESS where the board's own " +
                  alternatives(outcomes.takenAway) + " ended the boot inside it";
        }
        return text + ")";
      }
      return "returns as without the fault";
    case HookStatus::Kind::Returns: return "returns " + statusName(status.status);
    case HookStatus::Kind::DoesNotReturn: return "does not return";
  }
  return {};
}

// A word as a POSIX shell reads it back: as it is when every character is one the
// shell takes literally, else between single quotes (a single quote in it closed,
// escaped and reopened).
std::string shellWord(const std::string& word) {
  // all_of is true for an empty range, so the empty word is ruled out first: it has to become ''
  // or the shell would drop the argument.
  bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-+=./:,@%").find(c) != std::string_view::npos;
  });
  if (plain) {
    return word;
  }
  std::string quoted = "'";
  for (char c : word) {
    // The word it's becomes 'it'\''s', which the shell joins back into one word.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

}  // namespace

const char* promiseText(Promise promise) { return promiseName(promise).text; }
const char* promiseKey(Promise promise) { return promiseName(promise).key; }

Promise promiseNamed(const std::string& key) {
  for (const PromiseName& name : kPromiseNames) {
    if (key == name.key) {
      return name.promise;
    }
  }
  throw BenchError("a point's boot named no promise of the sweep's: " + key);
}

// The fault's own outcomes come first, then the board's, then the handoff. For example, with
// "halt" of the fault, asTheBoard set and "reset" taken away, a board ending in "reset" is allowed
// halt, reset and handoff. A board ending in "handoff" is allowed only halt and handoff.
std::vector<std::string> AllowedOutcomes::on(const std::string& own) const {
  std::vector<std::string> allowed = ofTheFault;
  if (asTheBoard) {
    addOnce(allowed, own);
  }
  if (std::find(takenAway.begin(), takenAway.end(), own) != takenAway.end()) {
    addOnce(allowed, "handoff");
  }
  return allowed;
}

std::string describeRule(const Rule& rule) {
  std::string text = rule.cause + ": the hook " + statusText(rule.hookStatus, rule.outcomes);
  if (!rule.promises.empty()) {
    std::vector<std::string> promises;
    for (Promise promise : rule.promises) {
      promises.push_back(promiseText(promise));
    }
    std::string joined = promises[0];
    // Promises all hold together, so the last is joined with " and " where alternatives() would
    // write " or ". Starting from promises[0] relies on the check for an empty list above.
    for (size_t i = 1; i < promises.size(); i++) {
      joined += (i + 1 == promises.size() ? " and " : ", ") + promises[i];
    }
    text += ", with " + joined + " from the fault to its return";
  }
  return text + "; the boot " + outcomesText(rule.outcomes);
}

std::string reproduction(const std::vector<std::string>& bootArguments, const InjectionPoint& point) {
  std::string command = "peiboard boot";
  for (const std::string& argument : bootArguments) {
    command += " " + shellWord(argument);
  }
  // Each setting gets its own --set and is quoted as one word, so a value with spaces reaches the
  // command whole.
  for (const std::string& setting : point.settings) {
    command += " --set " + shellWord(setting);
  }
  return command;
}

}  // namespace sim
