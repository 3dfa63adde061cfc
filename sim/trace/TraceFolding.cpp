// The trace's second job: folding what the module repeats into "again" entries as it is
// recorded (Trace.h says what folds).
#include <algorithm>
#include <optional>

#include "base/Outcome.h"
#include "trace/Trace.h"

namespace sim {

namespace {

// A folded run replaces at least this many entries, unless it is one more repetition
// of the run just before it.
constexpr uint32_t kMinimumRun = 4;
// How deep a comparison follows "again" entries into the runs they name.
constexpr size_t kMaximumDepth = 32;
constexpr uint64_t kPiecesFrom = 128;

bool sameOperation(const TraceEntry& a, const TraceEntry& b) { return identicalAccess(a, b) && a.repeat == b.repeat; }

TraceEntry againEntry(uint32_t source, uint32_t length, uint32_t repetitions, uint64_t startNs, uint64_t periodNs) {
  return {startNs,    Space::Bench,  false,           0,  source, length,
          kAgainName, kNoPciAddress, repetitions - 1, {}, {},     repetitions > 1 ? periodNs : 0};
}

uint64_t contentHash(const TraceEntry& e) {
  uint64_t hash = 0xCBF29CE484222325ull;
  auto mix = [&](uint64_t word) { hash = (hash ^ word) * 0x100000001B3ull; };
  mix(uint64_t{static_cast<uint8_t>(e.space)} | uint64_t{e.write} << 8 | uint64_t{e.width} << 16);
  mix(e.address);
  mix(e.name == kSpinName ? e.lastReadAfterNs : e.value);
  mix(reinterpret_cast<uintptr_t>(e.name));
  mix(e.pci);
  mix(e.repeat);
  mix(reinterpret_cast<uintptr_t>(e.detail.data()));
  if (const I2cTransfer* i2c = e.i2c()) {
    mix(uint64_t{1} << 32 | uint64_t{i2c->bus} << 24 | uint64_t{i2c->target} << 8 | i2c->acknowledged);
  } else if (const SidebandTransaction* sideband = e.sideband()) {
    mix(uint64_t{2} << 32 | uint64_t{sideband->port} << 16 | uint64_t{sideband->opcode} << 8 | sideband->byteEnables);
  }
  return hash;
}

}  // namespace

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
        Cursor cursor(entries_, at, static_cast<uint32_t>(index));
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
  // A pass that took longer or shorter anywhere does not repeat the run: read back, it
  // would carry the run's times.
  int64_t offsetNs = static_cast<int64_t>(e.timeNs) - static_cast<int64_t>(entries_[dst_].timeNs);
  size_t alive = 0;
  for (size_t c = 0; c < cursors_.size(); c++) {
    Cursor& cursor = cursors_[c];
    const TraceEntry* expected = cursor.peek(entries_);
    if (expected != nullptr && sameOperation(*expected, e) && cursor.offsetNs(*expected) == offsetNs) {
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

const TraceEntry* Trace::againBefore() const {
  if (dst_ == 0 || dst_ - 1 < floor_ || !isAgain(entries_[dst_ - 1])) {
    return nullptr;
  }
  return &entries_[dst_ - 1];
}

bool Trace::followsSameRun(const Piece& run) const {
  const TraceEntry* before = againBefore();
  return before != nullptr && joins(*before, run, entries_[dst_].timeNs);
}

// A single pass may be followed at any time; after that, the period is set.
bool Trace::joins(const TraceEntry& last, const Piece& piece, uint64_t startNs) {
  if (last.address != piece.source || last.value != piece.length) {
    return false;
  }
  uint64_t periodNs = last.repeat == 0 ? startNs - last.timeNs : last.periodNs;
  return last.timeNs + (uint64_t{last.repeat} + 1) * periodNs == startNs &&
         (piece.repetitions == 1 || piece.periodNs == periodNs);
}

void Trace::join(TraceEntry& last, const Piece& piece, uint64_t startNs) {
  if (last.repeat == 0) {
    last.periodNs = startNs - last.timeNs;
  }
  last.repeat += piece.repetitions;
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
  // The "again" entry the next piece may join, as emit() would leave it.
  std::optional<TraceEntry> last;
  if (const TraceEntry* before = againBefore()) {
    last = *before;
  }
  for (size_t i = 0; i < pieces_.size(); i++) {
    const Piece& piece = pieces_[i];
    uint64_t startNs = entries_[dst_ + steps].timeNs;
    bool merges = last && joins(*last, piece, startNs);
    if (merges) {
      join(*last, piece, startNs);
    } else {
      last = againEntry(piece.source, piece.length, piece.repetitions, startNs, piece.periodNs);
    }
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
    // More repetitions of the "again" entry just before, or one of its own.
    uint64_t startNs = entries_[dst_ + matched].timeNs;
    TraceEntry* last = !folded.empty() ? &folded.back() : againBefore() != nullptr ? &entries_[dst_ - 1] : nullptr;
    if (last != nullptr && joins(*last, piece, startNs)) {
      join(*last, piece, startNs);
    } else {
      folded.push_back(againEntry(piece.source, piece.length, piece.repetitions, startNs, piece.periodNs));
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
    cursors_.emplace_back(entries_, run.source, run.source + run.length);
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
          frame.shiftNs += frame.periodNs;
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
    int64_t shiftNs = (frames_.empty() ? 0 : frames_.back().shiftNs) + static_cast<int64_t>(e->timeNs) -
                      static_cast<int64_t>(entries[e->address].timeNs);
    frames_.push_back({e->address, e->address, e->address + static_cast<uint32_t>(e->value), passes, passes, matched_,
                       matched_, matched_, shiftNs, static_cast<int64_t>(e->periodNs)});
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
    out.push_back({source_, top_ - source_, 1, consumed_, 0});
  }
  for (const Frame& frame : frames_) {
    uint32_t done = frame.repetitions - frame.left;
    if (done > 0) {
      out.push_back({frame.first, frame.end - frame.first, done, frame.passBegan - frame.began,
                     static_cast<uint64_t>(frame.periodNs)});
    }
    if (frame.next > frame.first) {
      out.push_back({frame.first, frame.next - frame.first, 1, frame.wholeEntries - frame.passBegan, 0});
    }
  }
}

}  // namespace sim
