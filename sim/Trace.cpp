#include "Trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <unordered_set>

#include "Outcome.h"

namespace sim {

const char* spaceName(Space space) {
  switch (space) {
    case Space::Mmio: return "mmio";
    case Space::Io: return "io";
    case Space::Msr: return "msr";
    case Space::ControlRegister: return "cr";
    case Space::Cpuid: return "cpuid";
    case Space::Instruction: return "insn";
    case Space::Memory: return "mem";
    case Space::I2c: return "i2c";
    case Space::MessageBus: return "msgbus";
    case Space::Service: return "pei";
    case Space::Bench: return "bench";
  }
  return "?";
}

// Entries are recognised by this pointer, not by the text: isAgain() and the spin tests compare
// addresses, so an entry with equal text elsewhere would not match.
const char* const kSpinName = "RDTSC/PAUSE spin";
const char* const kAgainName = "again";

namespace {

// A folded run replaces at least this many entries, unless it is one more repetition
// of the run just before it.
constexpr uint32_t kMinimumRun = 4;
// How deep a comparison follows "again" entries into the runs they name.
constexpr size_t kMaximumDepth = 32;
constexpr uint64_t kPiecesFrom = 128;

// The same operation with the same outcome: everything but the time (and, for a spin,
// the TSC it ended on). Details are interned, so equal text is the same pointer.
bool sameAccess(const TraceEntry& a, const TraceEntry& b) {
  return a.space == b.space && a.write == b.write && a.width == b.width && a.address == b.address &&
         a.name == b.name && (a.value == b.value || a.name == kSpinName) && a.pci == b.pci &&
         a.detail.data() == b.detail.data() && a.decoded == b.decoded;
}

bool sameOperation(const TraceEntry& a, const TraceEntry& b) { return sameAccess(a, b) && a.repeat == b.repeat; }

uint64_t contentHash(const TraceEntry& e) {
  uint64_t hash = 0xCBF29CE484222325ull;
  auto mix = [&](uint64_t word) { hash = (hash ^ word) * 0x100000001B3ull; };
  mix(uint64_t{static_cast<uint8_t>(e.space)} | uint64_t{e.write} << 8 | uint64_t{e.width} << 16);
  mix(e.address);
  mix(e.name == kSpinName ? 0 : e.value);
  mix(reinterpret_cast<uintptr_t>(e.name));
  mix(e.pci);
  mix(e.repeat);
  mix(reinterpret_cast<uintptr_t>(e.detail.data()));
  mix(e.decoded);
  return hash;
}

// Being transparent, it lets find() look up a string_view without building a std::string first.
struct DetailHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// One stored entry stands for this many accesses (a spin for one).
uint64_t accesses(const TraceEntry& e) { return e.name == kSpinName ? 1 : uint64_t{e.repeat} + 1; }

}  // namespace

// --- Recording ----------------------------------------------------------------------

std::string_view Trace::intern(std::string_view text) {
  // The set is never emptied and its nodes do not move on a rehash, so the views handed out stay
  // valid.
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

// The last entry may still grow: the folding has not looked at it, and it is not open.
bool Trace::foldsIntoLast(const TraceEntry& entry) const {
  if (entries_.empty()) {
    return false;
  }
  size_t last = entries_.size() - 1;
  const TraceEntry& e = entries_.back();
  return last >= processed_ && last >= floor_ && (open_.empty() || open_.back() != last) && e.name != kSpinName &&
         !isAgain(e) && entry.repeat == 0 && sameAccess(e, entry);
}

void Trace::record(TraceEntry entry) {
  spinning_ = false;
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
  entry.detail = intern(entry.detail);
  entries_.push_back(entry);
  open_.push_back(entries_.size() - 1);
  // The handle is an index because entries_ may reallocate as it grows; a reference from opened()
  // does not survive that.
  return entries_.size() - 1;
}

void Trace::close(size_t handle) {
  open_.erase(std::find(open_.begin(), open_.end(), handle));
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
  // Removing an entry from the middle would shift the indexes that open handles and "again"
  // entries hold.
  if (handle + 1 != entries_.size()) {
    throw BenchError("a trace entry can be discarded only while it is the last");
  }
  open_.erase(std::find(open_.begin(), open_.end(), handle));
  entries_.pop_back();
  fold();
}

size_t Trace::barrier() {
  if (!open_.empty()) {
    throw BenchError("a trace barrier inside an open entry");
  }
  fold(true);
  // A match in progress can wait for no more entries, so each cursor's prefix is offered to best_
  // and the run ended. Folding the remainder may begin another match, hence the loop.
  while (matching_) {
    for (const Cursor& cursor : cursors_) {
      consider(cursor);
    }
    cursors_.clear();
    endRun();
    fold(true);
  }
  // Taken only after folding, which can change the number of stored entries.
  floor_ = entries_.size();
  noRunAt_ = SIZE_MAX;
  spinning_ = false;
  return floor_;
}

// --- Folding ------------------------------------------------------------------------
//
// Entries are looked at in order, one behind the newest (which may still grow). An
// entry that has been seen before may start a repeated run: cursors walk the earlier
// runs that begin with it while the following entries match. When no cursor is left,
// the match that saves the most entries becomes "again" entries in place of the entries
// it covers (or nothing folds, and the entries are looked at again one by one). A
// cursor that walks all the way to where the repetition began has matched a whole pass
// of a loop: the next pass is matched against the same run, and folds into the same
// "again" entry.
// Entries before the one being matched never move, so "again" entries and the seen
// positions stay valid.

void Trace::fold(bool all) {
  if (!open_.empty() || !foldRuns_) {
    return;
  }
  while (processed_ + (all ? 0 : 1) < entries_.size()) {
    step();
  }
}

void Trace::step() {
  if (matching_) {
    matchRun(processed_);
  } else {
    startRun(processed_);
  }
}

void Trace::startRun(size_t index) {
  const TraceEntry& e = entries_[index];
  if (isAgain(e)) {
    processed_ = index + 1;
    return;
  }
  Candidates& seen = seen_[contentHash(e)];
  if (index != noRunAt_) {
    for (size_t c = seen.count; c-- > 0;) {
      uint32_t at = seen.at[c];
      if (sameOperation(entries_[at], e)) {
        Cursor cursor(at, static_cast<uint32_t>(index));
        cursor.peek(entries_);
        cursor.advance(entries_);
        cursors_.push_back(std::move(cursor));
      }
    }
    if (!cursors_.empty()) {
      matching_ = true;
      restarted_ = false;
      dst_ = index;
      best_.pieces.clear();
      best_.saving = 0;
      processed_ = index + 1;
      afterMatch();
      return;
    }
  }
  if (seen.count == kCandidates) {
    std::copy(seen.at + 1, seen.at + kCandidates, seen.at);
    seen.count--;
  }
  seen.at[seen.count++] = static_cast<uint32_t>(index);
  processed_ = index + 1;
}

void Trace::matchRun(size_t index) {
  const TraceEntry& e = entries_[index];
  size_t alive = 0;
  for (size_t c = 0; c < cursors_.size(); c++) {
    Cursor& cursor = cursors_[c];
    const TraceEntry* expected = cursor.peek(entries_);
    if (expected != nullptr && sameOperation(*expected, e)) {
      cursor.advance(entries_);
      if (alive != c) {
        cursors_[alive] = std::move(cursor);
      }
      alive++;
    } else {
      consider(cursor);
    }
  }
  cursors_.erase(cursors_.begin() + static_cast<ptrdiff_t>(alive), cursors_.end());
  processed_ = index + 1;
  afterMatch();
}

void Trace::afterMatch() {
  for (size_t c = 0; c < cursors_.size(); c++) {
    if (cursors_[c].complete()) {
      Piece run = cursors_[c].whole();
      if (run.steps >= kMinimumRun || followsSameRun(run)) {
        emit({run}, true);
        return;
      }
      consider(cursors_[c]);
      cursors_.erase(cursors_.begin() + static_cast<ptrdiff_t>(c));
      c--;
    }
  }
  if (cursors_.empty()) {
    endRun();
  }
}

bool Trace::followsSameRun(const Piece& run) const {
  if (dst_ == 0 || dst_ - 1 < floor_) {
    return false;
  }
  const TraceEntry& before = entries_[dst_ - 1];
  return isAgain(before) && before.address == run.source && before.value == run.length;
}

// A match that ends inside the runs of "again" entries still folds every pass it got
// through: what it matched is cut into pieces, each an "again" entry of its own (or one
// more repetition of the entry before it). Folding all of a long match, rather than only
// the whole entries before its first "again", keeps the folding linear: what matched is
// never looked at again.
void Trace::consider(const Cursor& cursor) {
  cursor.pieces(pieces_);
  int64_t saving = 0;
  uint64_t steps = 0;
  bool adds = false;
  size_t keep = 0;
  int64_t kept = best_.saving;
  for (size_t i = 0; i < pieces_.size(); i++) {
    const Piece& piece = pieces_[i];
    bool merges = i == 0 ? followsSameRun(piece)
                         : piece.source == pieces_[i - 1].source && piece.length == pieces_[i - 1].length;
    steps += piece.steps;
    saving += int64_t{piece.steps} - (merges ? 0 : 1);
    adds |= !merges;
    bool worthIt = i == 0 ? steps >= kMinimumRun || !adds : steps >= kPiecesFrom;
    if (saving > kept && worthIt) {
      kept = saving;
      keep = i + 1;
    }
  }
  if (keep > 0) {
    best_.pieces.assign(pieces_.begin(), pieces_.begin() + static_cast<ptrdiff_t>(keep));
    best_.saving = kept;
  }
}

void Trace::endRun() {
  matching_ = false;
  if (!best_.pieces.empty()) {
    emit(best_.pieces, false);
    return;
  }
  // Nothing to fold: the entries are looked at again, this one without starting a run.
  processed_ = dst_;
  if (!restarted_) {
    noRunAt_ = dst_;
  }
  cursors_.clear();
}

void Trace::emit(const std::vector<Piece>& pieces, bool restart) {
  std::vector<TraceEntry> folded;
  size_t matched = 0;
  for (const Piece& piece : pieces) {
    // One more repetition of the "again" entry just before.
    TraceEntry* last = !folded.empty() ? &folded.back() : followsSameRun(piece) ? &entries_[dst_ - 1] : nullptr;
    if (last != nullptr && last->address == piece.source && last->value == piece.length) {
      last->repeat += piece.repetitions;
    } else {
      folded.push_back({entries_[dst_ + matched].timeNs, Space::Bench, false, 0, piece.source, piece.length,
                        kAgainName, kNoPciAddress, piece.repetitions - 1, {}});
    }
    matched += piece.steps;
  }
  auto first = entries_.begin() + static_cast<ptrdiff_t>(dst_);
  entries_.erase(first, first + static_cast<ptrdiff_t>(matched));
  entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(dst_), folded.begin(), folded.end());
  processed_ = dst_ + folded.size();
  cursors_.clear();
  best_.pieces.clear();
  best_.saving = 0;
  matching_ = restart;
  if (restart) {
    // The next pass of the loop, against the same run.
    const Piece& run = pieces.front();
    restarted_ = true;
    dst_ = processed_;
    cursors_.emplace_back(run.source, run.source + run.length);
  }
}

const TraceEntry* Trace::Cursor::peek(const std::vector<TraceEntry>& entries) {
  for (;;) {
    const TraceEntry* e;
    if (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.next == frame.end) {
        if (--frame.left > 0) {
          frame.next = frame.first;
          frame.passBegan = matched_;
        } else {
          frames_.pop_back();
          stepPast();
        }
        continue;
      }
      e = &entries[frame.next];
    } else {
      if (top_ == limit_) {
        return nullptr;
      }
      e = &entries[top_];
    }
    if (!isAgain(*e)) {
      return e;
    }
    if (frames_.size() == kMaximumDepth) {
      return nullptr;
    }
    uint32_t passes = e->repeat + 1;
    frames_.push_back(
        {e->address, e->address, e->address + static_cast<uint32_t>(e->value), passes, passes, matched_, matched_, matched_});
  }
}

void Trace::Cursor::stepPast() {
  if (!frames_.empty()) {
    frames_.back().next++;
    frames_.back().wholeEntries = matched_;
  } else {
    top_++;
    consumed_ = matched_;
  }
}

void Trace::Cursor::advance(const std::vector<TraceEntry>& entries) {
  matched_++;
  stepPast();
  peek(entries);
}

void Trace::Cursor::pieces(std::vector<Piece>& out) const {
  out.clear();
  if (top_ > source_) {
    out.push_back({source_, top_ - source_, 1, consumed_});
  }
  for (const Frame& frame : frames_) {
    uint32_t done = frame.repetitions - frame.left;
    if (done > 0) {
      out.push_back({frame.first, frame.end - frame.first, done, frame.passBegan - frame.began});
    }
    if (frame.next > frame.first) {
      out.push_back({frame.first, frame.next - frame.first, 1, frame.wholeEntries - frame.passBegan});
    }
  }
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
      // Each repetition takes as long as the run did where it was recorded.
      size_t source = e.address;
      size_t sourceEnd = source + e.value;
      auto start = static_cast<int64_t>(entries_[source].timeNs);
      int64_t period = static_cast<int64_t>(entries_[sourceEnd].timeNs) - start;
      for (uint32_t r = 0; r <= e.repeat; r++) {
        expandRange(source, sourceEnd, shift + static_cast<int64_t>(e.timeNs) + r * period - start, out);
      }
      continue;
    }
    TraceEntry one = e;
    one.timeNs = static_cast<uint64_t>(static_cast<int64_t>(e.timeNs) + shift);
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
      auto start = static_cast<int64_t>(entries_[source].timeNs);
      int64_t period = static_cast<int64_t>(entries_[sourceEnd].timeNs) - start;
      int64_t shift = frame.shift + static_cast<int64_t>(e.timeNs) - start;
      frames_.push_back({source, source, sourceEnd, shift, period, e.repeat, 0});
      continue;
    }
    current_ = e;
    current_.timeNs = static_cast<uint64_t>(static_cast<int64_t>(e.timeNs) + frame.shift);
    if (e.name != kSpinName) {
      current_.repeat = 0;
      frame.copiesLeft = e.repeat;
    }
    return &current_;
  }
  return nullptr;
}

uint64_t Trace::count(const std::function<bool(const TraceEntry&)>& counted) const {
  std::unordered_map<uint64_t, uint64_t> runs;
  return countRange(0, entries_.size(), counted, runs);
}

uint64_t Trace::countRange(size_t first, size_t end, const std::function<bool(const TraceEntry&)>& counted,
                           std::unordered_map<uint64_t, uint64_t>& runs) const {
  uint64_t total = 0;
  for (size_t i = first; i < end; i++) {
    const TraceEntry& e = entries_[i];
    if (!isAgain(e)) {
      total += counted(e) ? accesses(e) : 0;
      continue;
    }
    uint64_t key = uint64_t{e.address} << 32 | e.value;
    auto at = runs.find(key);
    if (at == runs.end()) {
      at = runs.emplace(key, countRange(e.address, e.address + e.value, counted, runs)).first;
    }
    total += (uint64_t{e.repeat} + 1) * at->second;
  }
  return total;
}

// --- Printing -----------------------------------------------------------------------

std::string describeAgain(const TraceEntry& e) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "again #%" PRIu32 "..#%" PRIu64 " x%" PRIu64, e.address,
                        e.address + e.value - 1, uint64_t{e.repeat} + 1);
  return std::string(text, static_cast<size_t>(n));
}

std::string formatEntry(const TraceEntry& e) {
  char line[160];
  double us = static_cast<double>(e.timeNs) / 1000.0;
  if (isAgain(e)) {
    int n = std::snprintf(line, sizeof line, "%12.3f us  ", us);
    return std::string(line, static_cast<size_t>(n)) + describeAgain(e);
  }
  int n = std::snprintf(line, sizeof line, "%12.3f us  %-5s %s ", us, spaceName(e.space), e.write ? "W" : "R");
  std::string text(line, static_cast<size_t>(n));
  switch (e.space) {
    case Space::Mmio:
    case Space::Memory:
      n = std::snprintf(line, sizeof line, "%08" PRIx32, e.address);
      break;
    case Space::Io:
      n = std::snprintf(line, sizeof line, "    %04" PRIx32, e.address);
      break;
    case Space::Msr:
    case Space::Cpuid:
      n = std::snprintf(line, sizeof line, "%8" PRIx32, e.address);
      break;
    case Space::ControlRegister:
      n = std::snprintf(line, sizeof line, "     CR%" PRIu32, e.address);
      break;
    default:
      n = std::snprintf(line, sizeof line, "        ");
      break;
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

}  // namespace sim
