// The trace's first and last jobs: recording entries as the machine performs them, and
// reading the folded record back access by access. Folding is in TraceFolding.cpp,
// printing in TracePrinting.cpp.
#include "trace/Trace.h"

#include <algorithm>
#include <unordered_set>

#include "base/Clock.h"
#include "base/Outcome.h"

namespace sim {

const char* const kSpinName = "RDTSC/PAUSE spin";
const char* const kAgainName = "again";

// Details are interned, so equal text is the same pointer.
bool identicalAccess(const TraceEntry& a, const TraceEntry& b) {
  bool sameOutcome =
      a.name == kSpinName ? a.lastReadAfterNs == b.lastReadAfterNs && a.tscHz == b.tscHz : a.value == b.value;
  return a.space == b.space && a.write == b.write && a.width == b.width && a.address == b.address && a.name == b.name &&
         sameOutcome && a.pci == b.pci && a.detail.data() == b.detail.data() && a.decoded == b.decoded;
}

namespace {

struct DetailHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// A stored entry read back in a pass that came shiftNs later than the run it repeats: at
// the time of that pass, and a spin with the TSC its last read gave then.
TraceEntry shiftedEntry(const TraceEntry& e, int64_t shiftNs) {
  TraceEntry shifted = e;
  shifted.timeNs = static_cast<uint64_t>(static_cast<int64_t>(e.timeNs) + shiftNs);
  if (e.name == kSpinName && shiftNs != 0 && e.tscHz != 0) {
    shifted.value = Counter::countAt(shifted.timeNs + e.lastReadAfterNs, e.tscHz);
  }
  return shifted;
}

// One stored entry stands for this many accesses (a spin for one).
uint64_t accesses(const TraceEntry& e) { return e.name == kSpinName ? 1 : uint64_t{e.repeat} + 1; }

}  // namespace

// --- Recording ----------------------------------------------------------------------

std::string_view Trace::intern(std::string_view text) {
  static std::unordered_set<std::string, DetailHash, std::equal_to<>> details;
  if (text.empty()) {
    return {};
  }
  auto at = details.find(text);
  if (at == details.end()) {
    at = details.emplace(text).first;
  }
  return *at;
}

const char* Trace::lastingName(std::string_view name) {
  if (name == kAgainName) {
    return kAgainName;
  }
  if (name == kSpinName) {
    return kSpinName;
  }
  // intern's copies are std::strings: each view of one ends in a terminating zero.
  return name.empty() ? "" : intern(name).data();
}

void Trace::keepNames() {
  for (TraceEntry& entry : entries_) {
    if (entry.name != nullptr) {
      entry.name = lastingName(entry.name);
    }
  }
}

// The last entry may still grow: the folding has not looked at it, and it is not open.
bool Trace::foldsIntoLast(const TraceEntry& entry) const {
  if (entries_.empty()) {
    return false;
  }
  size_t last = entries_.size() - 1;
  const TraceEntry& e = entries_.back();
  return last >= processed_ && last >= floor_ && (open_.empty() || open_.back() != last) && e.name != kSpinName &&
         !isAgain(e) && entry.repeat == 0 && identicalAccess(e, entry);
}

void Trace::record(TraceEntry entry) {
  spinning_ = false;
  countAccess();
  if (!keeping_) {
    return;
  }
  entry.detail = intern(entry.detail);
  if (foldsIntoLast(entry)) {
    entries_.back().repeat++;
    return;
  }
  entries_.push_back(entry);
  fold();
}

size_t Trace::open(TraceEntry entry) {
  spinning_ = false;
  countAccess();
  entry.detail = intern(entry.detail);
  entries_.push_back(entry);
  open_.push_back(entries_.size() - 1);
  return entries_.size() - 1;
}

void Trace::close(size_t handle) {
  open_.erase(std::find(open_.begin(), open_.end(), handle));
  if (!keeping_) {
    // Nothing but open entries was stored, the newest last: those behind the newest
    // still open go.
    entries_.resize(open_.empty() ? 0 : open_.back() + 1);
    return;
  }
  // Closed, it may be one more of the entry before it.
  if (handle + 1 == entries_.size() && handle > 0) {
    TraceEntry closed = entries_.back();
    entries_.pop_back();
    if (foldsIntoLast(closed)) {
      entries_.back().repeat++;
    } else {
      entries_.push_back(closed);
    }
  }
  fold();
}

void Trace::discard(size_t handle) {
  if (handle + 1 != entries_.size()) {
    throw BenchError("a trace entry can be discarded only while it is the last");
  }
  open_.erase(std::find(open_.begin(), open_.end(), handle));
  entries_.pop_back();
  accesses_--;
  fold();
}

size_t Trace::barrier() {
  if (!open_.empty()) {
    throw BenchError("a trace barrier inside an open entry");
  }
  fold(true);
  while (matching_) {
    for (const Cursor& cursor : cursors_) {
      consider(cursor);
    }
    cursors_.clear();
    endRun();
    fold(true);
  }
  floor_ = entries_.size();
  noRunAt_ = SIZE_MAX;
  spinning_ = false;
  return floor_;
}

// --- Reading ------------------------------------------------------------------------

std::vector<TraceEntry> Trace::expand(size_t first) const {
  std::vector<TraceEntry> out;
  expandRange(first, entries_.size(), 0, out);
  return out;
}

void Trace::expandRange(size_t first, size_t end, int64_t shift, std::vector<TraceEntry>& out) const {
  for (size_t i = first; i < end; i++) {
    const TraceEntry& e = entries_[i];
    if (isAgain(e)) {
      size_t source = e.address;
      size_t sourceEnd = source + e.value;
      auto start = static_cast<int64_t>(entries_[source].timeNs);
      for (uint32_t r = 0; r <= e.repeat; r++) {
        expandRange(source, sourceEnd, shift + static_cast<int64_t>(e.timeNs + r * e.periodNs) - start, out);
      }
      continue;
    }
    TraceEntry one = shiftedEntry(e, shift);
    if (e.name == kSpinName) {
      out.push_back(one);
      continue;
    }
    one.repeat = 0;
    out.insert(out.end(), e.repeat + 1, one);
  }
}

const TraceEntry* Trace::Reader::next() {
  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    if (frame.copiesLeft > 0) {
      frame.copiesLeft--;
      return &current_;
    }
    if (frame.at == frame.end) {
      if (frame.repetitionsLeft == 0) {
        frames_.pop_back();
        continue;
      }
      frame.repetitionsLeft--;
      frame.at = frame.first;
      frame.shift += frame.period;
      continue;
    }
    const TraceEntry& e = entries_[frame.at++];
    if (isAgain(e)) {
      size_t source = e.address;
      size_t sourceEnd = source + e.value;
      int64_t shift = frame.shift + static_cast<int64_t>(e.timeNs) - static_cast<int64_t>(entries_[source].timeNs);
      frames_.push_back({source, source, sourceEnd, shift, static_cast<int64_t>(e.periodNs), e.repeat, 0});
      continue;
    }
    current_ = shiftedEntry(e, frame.shift);
    if (e.name != kSpinName && !keepCounts_) {
      current_.repeat = 0;
      frame.copiesLeft = e.repeat;
    }
    return &current_;
  }
  return nullptr;
}

uint64_t Trace::count(const std::function<bool(const TraceEntry&)>& counted) const {
  std::unordered_map<uint64_t, uint64_t> runs;
  return countRange(
      entries_, 0, entries_.size(), [&](const TraceEntry& e) { return counted(e) ? accesses(e) : 0; }, runs);
}

uint64_t Trace::countStored(const std::vector<TraceEntry>& entries) {
  std::unordered_map<uint64_t, uint64_t> runs;
  return countRange(
      entries, 0, entries.size(), [](const TraceEntry&) { return uint64_t{1}; }, runs);
}

uint64_t Trace::countRange(const std::vector<TraceEntry>& entries, size_t first, size_t end,
                           const std::function<uint64_t(const TraceEntry&)>& weight,
                           std::unordered_map<uint64_t, uint64_t>& runs) {
  uint64_t total = 0;
  auto add = [&](uint64_t count) {
    if (__builtin_add_overflow(total, count, &total)) {
      total = UINT64_MAX;
    }
  };
  for (size_t i = first; i < end; i++) {
    const TraceEntry& e = entries[i];
    if (!isAgain(e)) {
      add(weight(e));
      continue;
    }
    uint64_t key = uint64_t{e.address} << 32 | e.value;
    auto at = runs.find(key);
    if (at == runs.end()) {
      at = runs.emplace(key, countRange(entries, e.address, e.address + e.value, weight, runs)).first;
    }
    uint64_t repeated;
    add(__builtin_mul_overflow(uint64_t{e.repeat} + 1, at->second, &repeated) ? UINT64_MAX : repeated);
  }
  return total;
}

}  // namespace sim
