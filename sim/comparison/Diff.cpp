#include "comparison/Diff.h"

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/Text.h"

namespace sim {

namespace {

using nlohmann::json;

constexpr size_t kContext = 3;  // lines of context around a change, as diff -u

// The report keys a comparison leaves out: what differs from run to run, and the times
// of single items (a changed access moves every later time; the trace diff shows it).
bool comparedKey(const std::string& key) {
  return key != "host_time_ms" && key != "start_us" && key != "end_us" && key != "time_us";
}

std::string stepAt(const BootRecord& boot, size_t index) {
  std::string step = "(before the first step)";
  for (const auto& [first, name] : boot.steps) {
    if (first > index) {
      break;
    }
    step = name;
  }
  return step;
}

struct Edit {
  char kind;
  size_t a, b;  // the positions in A and B the edit is at
};

// The shortest edit from one sequence to another in linear space: Myers' algorithm,
// finding the middle snake of the shortest edit and solving the two halves on each
// side of it. Gives up (false) when the search passes its budget of steps.
class ShortestEdit {
 public:
  ShortestEdit(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) : a_(a), b_(b) {}

  // The deletions (kind '-', position in A) and insertions ('+', position in B) that
  // turn a[aFirst..aEnd) into b[bFirst..bEnd), in order.
  bool solve(size_t aFirst, size_t aEnd, size_t bFirst, size_t bEnd, std::vector<Edit>& out) {
    auto n = static_cast<ptrdiff_t>(aEnd - aFirst), m = static_cast<ptrdiff_t>(bEnd - bFirst);
    if (n == 0 || m == 0) {
      for (ptrdiff_t i = 0; i < n; i++) {
        out.push_back({'-', aFirst + static_cast<size_t>(i), bFirst});
      }
      for (ptrdiff_t j = 0; j < m; j++) {
        out.push_back({'+', aFirst, bFirst + static_cast<size_t>(j)});
      }
      return true;
    }
    const ptrdiff_t total = n + m, delta = n - m, size = 2 * std::min(n, m) + 2;
    // The furthest x reached on each diagonal k = x - y, forward from the start and
    // backward from the end, indexed k mod size.
    std::vector<ptrdiff_t> forward(static_cast<size_t>(size)), backward(static_cast<size_t>(size));
    auto at = [size](std::vector<ptrdiff_t>& v, ptrdiff_t k) -> ptrdiff_t& {
      return v[static_cast<size_t>(((k % size) + size) % size)];
    };
    for (ptrdiff_t h = 0; h <= total / 2 + total % 2; h++) {
      for (int pass = 0; pass < 2; pass++) {
        bool ahead = pass == 0;
        std::vector<ptrdiff_t>& mine = ahead ? forward : backward;
        std::vector<ptrdiff_t>& other = ahead ? backward : forward;
        for (ptrdiff_t k = -(h - 2 * std::max<ptrdiff_t>(0, h - m)); k <= h - 2 * std::max<ptrdiff_t>(0, h - n);
             k += 2) {
          ptrdiff_t x =
              k == -h || (k != h && at(mine, k - 1) < at(mine, k + 1)) ? at(mine, k + 1) : at(mine, k - 1) + 1;
          ptrdiff_t y = x - k, startX = x, startY = y;
          while (x < n && y < m && equal(aFirst, bFirst, n, m, x, y, ahead)) {
            x++;
            y++;
          }
          steps_ += 1 + static_cast<uint64_t>(x - startX);
          if (steps_ > kBudget) {
            return false;
          }
          at(mine, k) = x;
          ptrdiff_t z = delta - k;  // the same diagonal seen from the other end
          if (total % 2 == (ahead ? 1 : 0) && z >= -(h - (ahead ? 1 : 0)) && z <= h - (ahead ? 1 : 0) &&
              x + at(other, z) >= n) {
            ptrdiff_t edits = ahead ? 2 * h - 1 : 2 * h;
            ptrdiff_t fromX = ahead ? startX : n - x, fromY = ahead ? startY : m - y;
            ptrdiff_t toX = ahead ? x : n - startX, toY = ahead ? y : m - startY;
            if (edits > 1 || (fromX != toX && fromY != toY)) {
              return solve(aFirst, aFirst + static_cast<size_t>(fromX), bFirst, bFirst + static_cast<size_t>(fromY),
                           out) &&
                     solve(aFirst + static_cast<size_t>(toX), aEnd, bFirst + static_cast<size_t>(toY), bEnd, out);
            }
            // One edit at most: the longer side has one line more, at its end.
            if (m > n) {
              return solve(aEnd, aEnd, bFirst + static_cast<size_t>(n), bEnd, out);
            }
            if (n > m) {
              return solve(aFirst + static_cast<size_t>(m), aEnd, bEnd, bEnd, out);
            }
            return true;
          }
        }
      }
    }
    return true;
  }

 private:
  // About a second of host time; past it the diff shows the stretch as one change.
  static constexpr uint64_t kBudget = 400'000'000;

  bool equal(size_t aFirst, size_t bFirst, ptrdiff_t n, ptrdiff_t m, ptrdiff_t x, ptrdiff_t y, bool ahead) const {
    return ahead ? a_[aFirst + static_cast<size_t>(x)] == b_[bFirst + static_cast<size_t>(y)]
                 : a_[aFirst + static_cast<size_t>(n - 1 - x)] == b_[bFirst + static_cast<size_t>(m - 1 - y)];
  }

  const std::vector<uint32_t>& a_;
  const std::vector<uint32_t>& b_;
  uint64_t steps_ = 0;
};

// Groups the edits into hunks with kContext lines of context; the edits cover the
// differing stretch, the accesses around it are equal in both.
std::vector<DiffHunk> hunks(const std::vector<Edit>& edits, const BootRecord& a, const BootRecord& b) {
  std::vector<DiffHunk> out;
  std::vector<size_t> changes;
  for (size_t i = 0; i < edits.size(); i++) {
    if (edits[i].kind != ' ') {
      changes.push_back(i);
    }
  }
  size_t i = 0;
  while (i < changes.size()) {
    size_t first = changes[i] >= kContext ? changes[i] - kContext : 0;
    size_t last = changes[i];
    while (i + 1 < changes.size() && changes[i + 1] - last <= 2 * kContext + 1) {
      last = changes[++i];
    }
    last = std::min(edits.size() - 1, last + kContext);
    i++;
    DiffHunk hunk{edits[first].a + 1, 0, edits[first].b + 1, 0, {}};
    for (size_t at = first; at <= last; at++) {
      const Edit& edit = edits[at];
      // A line both made shows as A made it.
      hunk.lines.push_back({edit.kind, edit.kind == '+' ? b.texts[b.lines[edit.b]] : a.texts[a.lines[edit.a]]});
      hunk.aCount += edit.kind != '+';
      hunk.bCount += edit.kind != '-';
    }
    // diff(1) numbers an empty side by the line before it.
    hunk.aStart -= hunk.aCount == 0;
    hunk.bStart -= hunk.bCount == 0;
    out.push_back(std::move(hunk));
  }
  return out;
}

void flatten(const json& value, const std::string& path, std::vector<std::pair<std::string, json>>& out) {
  if (value.is_object() && !value.empty()) {
    for (const auto& [key, child] : value.items()) {
      if (comparedKey(key)) {
        flatten(child, path.empty() ? key : path + "." + key, out);
      }
    }
  } else if (value.is_array() && !value.empty()) {
    // An item with a name of its own in the list is named by it, so that one more
    // item does not move the keys of the others.
    std::unordered_map<std::string, size_t> names;
    for (const json& item : value) {
      if (item.is_object() && item.contains("name") && item["name"].is_string()) {
        names[item["name"].get<std::string>()]++;
      }
    }
    for (size_t i = 0; i < value.size(); i++) {
      const json& item = value[i];
      bool named = item.is_object() && item.contains("name") && item["name"].is_string() &&
                   names[item["name"].get<std::string>()] == 1;
      flatten(item, path + "[" + (named ? item["name"].get<std::string>() : std::to_string(i)) + "]", out);
    }
  } else {
    out.emplace_back(path, value);
  }
}

void differentLeaves(const json& a, const json& b, const std::string& path, std::vector<KeyDifference>& out) {
  std::vector<std::pair<std::string, json>> aKeys, bKeys;
  flatten(a, path, aKeys);
  flatten(b, path, bKeys);
  std::unordered_map<std::string, const json*> bByKey;
  for (const auto& [key, value] : bKeys) {
    bByKey[key] = &value;
  }
  std::unordered_set<std::string> inA;
  for (const auto& [key, value] : aKeys) {
    inA.insert(key);
    auto other = bByKey.find(key);
    if (other == bByKey.end()) {
      out.push_back({key, value, nullptr});
    } else if (*other->second != value) {
      out.push_back({key, value, *other->second});
    }
  }
  for (const auto& [key, value] : bKeys) {
    if (!inA.contains(key)) {
      out.push_back({key, nullptr, value});
    }
  }
}

const char* hobTypeName(unsigned type) {
  switch (type) {
    case 0x0001: return "handoff";
    case 0x0002: return "memory allocation";
    case 0x0003: return "resource descriptor";
    case 0x0004: return "GUID extension";
    case 0x0005: return "firmware volume";
    case 0x0006: return "CPU";
    case 0x0007: return "memory pool";
    case 0xFFFE: return "unused";
    case 0xFFFF: return "end of list";
  }
  return "other";
}

// A HOB of a report's list by what it is, not where it lies: its type (for a GUID HOB
// its GUID's name) and its occurrence among those, "hobs[memory allocation#3]". Its
// address is left out: the list is contiguous, so addresses follow from the order and
// the lengths, and one HOB more would move every address after it.
struct KeyedHob {
  std::string identity, key;
  json fields;
};

std::vector<KeyedHob> hobsByIdentity(const json& hobs) {
  std::vector<KeyedHob> keyed;
  std::unordered_map<std::string, unsigned> seen;
  for (const json& hob : hobs) {
    std::string identity = hob.contains("name") && hob["name"].is_string() ? hob["name"].get<std::string>()
                                                                           : hobTypeName(hob.value("type", 0u));
    json fields = hob;
    fields.erase("address");
    std::string key = "hobs[" + identity + "#" + std::to_string(++seen[identity]) + "]";
    keyed.push_back({identity, key, fields});
  }
  return keyed;
}

// Which HOB of B each HOB of A is compared with. Within one identity, the longest run
// of equal HOBs in both orders pairs first (so that one more pool HOB does not part all
// those after it); the HOBs left over pair in their order, the rest are only on a side.
std::vector<std::optional<size_t>> pairHobs(const std::vector<KeyedHob>& a, const std::vector<KeyedHob>& b) {
  std::vector<std::optional<size_t>> partner(a.size());
  std::map<std::string, std::pair<std::vector<size_t>, std::vector<size_t>>> groups;
  for (size_t i = 0; i < a.size(); i++) {
    groups[a[i].identity].first.push_back(i);
  }
  for (size_t j = 0; j < b.size(); j++) {
    groups[b[j].identity].second.push_back(j);
  }
  for (const auto& [identity, members] : groups) {
    const auto& [as, bs] = members;
    // lengths[i][j]: the longest common run of equal HOBs of as[i..] and bs[j..].
    std::vector<std::vector<size_t>> lengths(as.size() + 1, std::vector<size_t>(bs.size() + 1, 0));
    for (size_t i = as.size(); i-- > 0;) {
      for (size_t j = bs.size(); j-- > 0;) {
        lengths[i][j] = a[as[i]].fields == b[bs[j]].fields ? lengths[i + 1][j + 1] + 1
                                                           : std::max(lengths[i + 1][j], lengths[i][j + 1]);
      }
    }
    std::vector<size_t> aLeft, bLeft;
    for (size_t i = 0, j = 0; i < as.size() || j < bs.size();) {
      if (i < as.size() && j < bs.size() && a[as[i]].fields == b[bs[j]].fields) {
        partner[as[i++]] = bs[j++];
      } else if (j == bs.size() || (i < as.size() && lengths[i + 1][j] >= lengths[i][j + 1])) {
        aLeft.push_back(as[i++]);
      } else {
        bLeft.push_back(bs[j++]);
      }
    }
    for (size_t k = 0; k < std::min(aLeft.size(), bLeft.size()); k++) {
      partner[aLeft[k]] = bLeft[k];
    }
  }
  return partner;
}

// "5a 00 [3c] 01 02": the bytes of a hex string around one, that one bracketed.
std::string byteWindow(const std::string& hexBytes, size_t at) {
  constexpr size_t kAround = 4;
  std::string text;
  size_t bytes = hexBytes.size() / 2;
  for (size_t i = at >= kAround ? at - kAround : 0; i < std::min(bytes, at + kAround + 1); i++) {
    std::string pair = hexBytes.substr(2 * i, 2);
    text += (text.empty() ? "" : " ") + (i == at ? "[" + pair + "]" : pair);
  }
  return text;
}

// Two HOBs of the same identity: their fields, the data bytes by the first that differs.
void differentHob(const std::string& key, const json& a, const json& b, std::vector<KeyDifference>& out) {
  json aFields = a, bFields = b;
  std::string aData = a.value("data_hex", ""), bData = b.value("data_hex", "");
  aFields.erase("data_hex");
  bFields.erase("data_hex");
  differentLeaves(aFields, bFields, key, out);
  if (aData != bData) {
    auto [aAt, bAt] = std::mismatch(aData.begin(), aData.end(), bData.begin(), bData.end());
    size_t at = static_cast<size_t>(std::min(aAt - aData.begin(), bAt - bData.begin())) / 2;
    out.push_back({key + ".data_hex from byte " + lowerHex(at), byteWindow(aData, at), byteWindow(bData, at)});
  }
}

std::vector<KeyDifference> differentKeys(const json& a, const json& b) {
  // The JSON report's HOB list is compared by identity; the differential's, a list of
  // words, item by item as any other list.
  auto hobObjects = [](const json& report) {
    return report.contains("hobs") && report["hobs"].is_array() && !report["hobs"].empty() &&
           report["hobs"][0].is_object();
  };
  std::vector<KeyDifference> out;
  if (!hobObjects(a) || !hobObjects(b)) {
    differentLeaves(a, b, "", out);
    return out;
  }
  json aRest = a, bRest = b;
  aRest.erase("hobs");
  bRest.erase("hobs");
  differentLeaves(aRest, bRest, "", out);
  std::vector<KeyDifference> hobs;
  std::vector<KeyedHob> aHobs = hobsByIdentity(a["hobs"]), bHobs = hobsByIdentity(b["hobs"]);
  std::vector<std::optional<size_t>> partner = pairHobs(aHobs, bHobs);
  std::vector<bool> paired(bHobs.size(), false);
  for (size_t i = 0; i < aHobs.size(); i++) {
    if (partner[i]) {
      paired[*partner[i]] = true;
      differentHob(aHobs[i].key, aHobs[i].fields, bHobs[*partner[i]].fields, hobs);
    } else {
      hobs.push_back({aHobs[i].key, aHobs[i].fields, nullptr});
    }
  }
  for (size_t j = 0; j < bHobs.size(); j++) {
    if (!paired[j]) {
      hobs.push_back({bHobs[j].key, nullptr, bHobs[j].fields});
    }
  }
  // In the order of the report's keys, where "hobs" stands among them.
  auto at = std::find_if(out.begin(), out.end(), [](const KeyDifference& key) { return key.key > "hobs"; });
  out.insert(at, hobs.begin(), hobs.end());
  return out;
}

std::string shown(const json& value) {
  if (value.is_null()) {
    return "(none)";
  }
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

BootDiff diffBoots(const BootRecord& a, const BootRecord& b) {
  // B's compared lines numbered as A's, so that equal lines have equal numbers; a line
  // A never made gets a number past A's.
  std::unordered_map<std::string_view, uint32_t> numbers;
  for (uint32_t i = 0; i < a.compared.size(); i++) {
    numbers.emplace(a.compared[i], i);
  }
  std::vector<uint32_t> y;
  y.reserve(b.keys.size());
  for (uint32_t key : b.keys) {
    y.push_back(numbers.emplace(b.compared[key], static_cast<uint32_t>(numbers.size())).first->second);
  }
  const std::vector<uint32_t>& x = a.keys;
  BootDiff diff{a.label, b.label, x.size(), y.size(), std::nullopt, {}, false, differentKeys(a.report, b.report)};

  size_t prefix = 0;
  while (prefix < x.size() && prefix < y.size() && x[prefix] == y[prefix]) {
    prefix++;
  }
  if (prefix == x.size() && prefix == y.size()) {
    return diff;
  }
  size_t suffix = 0;
  while (suffix < x.size() - prefix && suffix < y.size() - prefix &&
         x[x.size() - 1 - suffix] == y[y.size() - 1 - suffix]) {
    suffix++;
  }

  FirstParting parting{prefix + 1, prefix + 1, {}, {}, {}, {}, stepAt(prefix < x.size() ? a : b, prefix), {}};
  if (prefix < x.size()) {
    parting.aTimeNs = a.times[prefix];
    parting.aLine = a.texts[a.lines[prefix]];
  }
  if (prefix < y.size()) {
    parting.bTimeNs = b.times[prefix];
    parting.bLine = b.texts[b.lines[prefix]];
  }
  for (size_t i = prefix >= kContext ? prefix - kContext : 0; i < prefix; i++) {
    parting.before.push_back(a.texts[a.lines[i]]);
  }
  diff.parting = parting;

  // The edits of the differing stretch, with the context the equal ends give it.
  size_t aEnd = x.size() - suffix, bEnd = y.size() - suffix;
  std::vector<Edit> edits;
  for (size_t i = prefix >= kContext ? prefix - kContext : 0; i < prefix; i++) {
    edits.push_back({' ', i, i});
  }
  std::vector<Edit> changes;
  if (ShortestEdit(x, y).solve(prefix, aEnd, prefix, bEnd, changes)) {
    // The lines between the changes are equal in both.
    size_t i = prefix, j = prefix;
    for (const Edit& change : changes) {
      while (change.kind == '-' ? i < change.a : j < change.b) {
        edits.push_back({' ', i++, j++});
      }
      edits.push_back(change);
      change.kind == '-' ? i++ : j++;
    }
    while (i < aEnd) {
      edits.push_back({' ', i++, j++});
    }
  } else {
    diff.coarse = true;
    for (size_t i = prefix; i < aEnd; i++) {
      edits.push_back({'-', i, prefix});
    }
    for (size_t i = prefix; i < bEnd; i++) {
      edits.push_back({'+', aEnd, i});
    }
  }
  for (size_t i = 0; i < std::min(suffix, kContext); i++) {
    edits.push_back({' ', aEnd + i, bEnd + i});
  }
  diff.hunks = hunks(edits, a, b);
  return diff;
}

void printDiff(std::ostream& out, const BootDiff& diff) {
  out << "A: " << diff.aLabel << " (" << diff.aAccesses << " accesses and calls)\n";
  out << "B: " << diff.bLabel << " (" << diff.bAccesses << " accesses and calls)\n";
  if (diff.identical()) {
    out << "\nThe boots are identical: every access and every report key.\n";
    return;
  }
  out << "\nFirst difference\n";
  if (!diff.parting) {
    out << "  none: the boots made the same accesses\n";
  } else {
    const FirstParting& p = diff.parting.value();
    out << "  access " << p.aAccess << ", in step " << p.step << ", at "
        << (p.aTimeNs ? microseconds(*p.aTimeNs) : "(ended)") << " in A and "
        << (p.bTimeNs ? microseconds(*p.bTimeNs) : "(ended)") << " in B\n";
    for (const std::string& line : p.before) {
      out << "    " << line << '\n';
    }
    out << "  A " << p.aLine.value_or("(the boot had ended)") << '\n';
    out << "  B " << p.bLine.value_or("(the boot had ended)") << '\n';

    out << "\nTrace diff (accesses without times)\n";
    if (diff.coarse) {
      out << "  (too many accesses differ to search for the shortest diff: the stretch between the common start "
          << "and the common end is shown as one change)\n";
    }
    out << "--- A\n+++ B\n";
    for (const DiffHunk& hunk : diff.hunks) {
      out << "@@ -" << hunk.aStart << ',' << hunk.aCount << " +" << hunk.bStart << ',' << hunk.bCount << " @@\n";
      for (const DiffLine& line : hunk.lines) {
        out << line.kind << line.text << '\n';
      }
    }
  }
  out << "\nReport keys that differ\n";
  if (diff.keys.empty()) {
    out << "  none\n";
  }
  for (const KeyDifference& key : diff.keys) {
    if (key.a.is_null() != key.b.is_null()) {
      out << "  " << key.key << (key.a.is_null() ? " only in B: " : " only in A: ")
          << shown(key.a.is_null() ? key.b : key.a) << '\n';
    } else {
      out << "  " << key.key << "\n    A " << shown(key.a) << "\n    B " << shown(key.b) << '\n';
    }
  }
}

json diffJson(const BootDiff& diff) {
  json out = {{"identical", diff.identical()},
              {"a", {{"board", diff.aLabel}, {"accesses", diff.aAccesses}}},
              {"b", {{"board", diff.bLabel}, {"accesses", diff.bAccesses}}},
              {"first_difference", nullptr},
              {"trace_diff", json::array()},
              {"trace_diff_coarse", diff.coarse},
              {"report", json::array()}};
  if (diff.parting) {
    const FirstParting& p = diff.parting.value();
    auto side = [](const std::optional<uint64_t>& time, const std::optional<std::string>& line) {
      return time ? json{{"t_ns", *time}, {"line", *line}} : json(nullptr);
    };
    out["first_difference"] = {{"access", p.aAccess},
                               {"step", p.step},
                               {"before", p.before},
                               {"a", side(p.aTimeNs, p.aLine)},
                               {"b", side(p.bTimeNs, p.bLine)}};
  }
  for (const DiffHunk& hunk : diff.hunks) {
    json lines = json::array();
    for (const DiffLine& line : hunk.lines) {
      lines.push_back(line.kind + std::string(line.text));
    }
    out["trace_diff"].push_back({{"a_start", hunk.aStart},
                                 {"a_count", hunk.aCount},
                                 {"b_start", hunk.bStart},
                                 {"b_count", hunk.bCount},
                                 {"lines", lines}});
  }
  for (const KeyDifference& key : diff.keys) {
    out["report"].push_back({{"key", key.key}, {"a", key.a}, {"b", key.b}});
  }
  return out;
}

}  // namespace sim
