// The record of everything the module did to the machine: every primitive and every
// PEI service call, in order, with its virtual time.
//
// The record folds what the module repeats, without losing an access:
//  - an entry identical to the one before it (everything but the time) is not stored
//    again: the stored entry's `repeat` counts it;
//  - the RDTSC and PAUSE of a busy wait fold into one "RDTSC/PAUSE spin" entry;
//  - a run of entries that repeats an earlier run (a poll with its delay, one pass of a
//    wait loop) becomes one "again" entry naming the run, how often it follows and how
//    long each pass takes. It folds only where every access of each pass came as long
//    after the pass began as in the run, and each pass began one period after the one
//    before: read back, the accesses carry the times they were recorded with.
// entries() is the folded record; expand() and Reader give every access one by one.
// Recording and reading are in Trace.cpp, folding in TraceFolding.cpp, printing (text
// and JSON lines) in TracePrinting.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace sim {

enum class Space : uint8_t {
  Mmio,
  Io,
  Msr,
  ControlRegister,  // address is the register number: 0, 3 or 4
  Cpuid,            // address is the leaf, value EAX
  Instruction,      // RDTSC, PAUSE, WBINVD, INVD, CLI, STI, PUSHF, SIDT, SGDT, LGDT
  Memory,           // a physical address turned into a pointer
  I2c,              // a transfer as a device on an I2C bus saw it
  MessageBus,       // a transaction as a unit behind the message-bus window saw it
  Service,          // a PEI service or a PPI operation of another module
  Bench,            // an event of the bench itself: a fault injected, the boot stopped
};

constexpr uint32_t kNoPciAddress = 0xFFFFFFFF;
extern const char* const kSpinName;
extern const char* const kAgainName;

// The fields of an I2C transfer as the bus decoded it; the register is the entry's address.
struct I2cTransfer {
  uint8_t bus;
  uint16_t target;    // the 7- or 10-bit address
  bool acknowledged;  // every byte was acknowledged
  // From its START to its STOP, on the transfer's own entry: a transfer queued behind
  // another goes out only when that one ends.
  uint64_t wireNs = 0;
  bool operator==(const I2cTransfer&) const = default;
};

// The fields of a transaction a unit behind the message-bus window decoded; the
// register is the entry's address.
struct SidebandTransaction {
  uint8_t port;
  uint8_t opcode;
  uint8_t byteEnables;
  bool operator==(const SidebandTransaction&) const = default;
};

using DecodedTransfer = std::variant<std::monostate, I2cTransfer, SidebandTransaction>;

struct TraceEntry {
  uint64_t timeNs;
  Space space;
  bool write;
  uint8_t width;     // bytes; 0 where the access has no width
  uint32_t address;  // physical address, port, MSR, register number or leaf
  uint64_t value;
  const char* name;  // register or operation name, nullptr when the model has none
  uint32_t pci;      // configuration-space address when the access reached one
  // Further operations this entry stands for: identical accesses that followed it, the
  // RDTSC and PAUSE of a spin after the first, the repetitions of an "again" run.
  uint32_t repeat;
  // Arguments of a service call, or the bench's explanation. The trace keeps one copy
  // of each text for as long as the process runs (entries outlive their machine in a
  // sweep's baseline): what the entry was recorded with need not outlive the call.
  std::string_view detail;
  // What the bus decoded, on the I2C and sideband entries of a transfer.
  DecodedTransfer decoded = {};
  // An "again" entry's time from the start of one pass to the start of the next (0 for
  // a single pass).
  uint64_t periodNs = 0;
  // A spin's last TSC read: how long after the spin began it came, and the TSC's
  // frequency. A repetition of the spin at another time reads the TSC of its own time.
  uint64_t lastReadAfterNs = 0;
  uint64_t tscHz = 0;

  const I2cTransfer* i2c() const { return std::get_if<I2cTransfer>(&decoded); }
  const SidebandTransaction* sideband() const { return std::get_if<SidebandTransaction>(&decoded); }
};

// The same operation with the same outcome: everything but the time and the count
// (and, for a spin, the TSC it ended on: two spins are the same when their last reads
// came as long after they began).
bool identicalAccess(const TraceEntry& a, const TraceEntry& b);

// An "again" entry: the run of `value` entries from index `address` happens again,
// repeat + 1 times, from timeNs on, a pass every periodNs.
inline bool isAgain(const TraceEntry& e) { return e.name == kAgainName; }

class Trace {
 public:
  void record(TraceEntry entry);
  // RDTSC and PAUSE of a busy-wait loop fold into one entry per run of them, whose
  // value is the last TSC read (or the TSC at the PAUSE that began the run), read at
  // timeNs from a TSC running at tscHz.
  bool spinning() const { return spinning_; }
  void continueSpin() { entries_.back().repeat++; }
  void continueSpin(uint64_t timeNs, uint64_t tsc) {
    TraceEntry& spin = entries_.back();
    spin.repeat++;
    spin.value = tsc;
    spin.lastReadAfterNs = timeNs - spin.timeNs;
  }
  void startSpin(uint64_t timeNs, uint64_t tsc, uint64_t tscHz) {
    if (!keeping_) {
      return;  // a spin is never open: nothing of it would stay
    }
    TraceEntry spin{timeNs, Space::Instruction, false, 0, 0, tsc, kSpinName, kNoPciAddress, 0, {}};
    spin.tscHz = tscHz;
    record(spin);
    spinning_ = keeping_;
  }

  // An entry whose outcome is known only later (a service call's status, the name of
  // the register a write reached): nothing folds while one is open.
  size_t open(TraceEntry entry);
  TraceEntry& opened(size_t handle) { return entries_[handle]; }
  void close(size_t handle);
  // Drops an open entry that nothing followed (a write nothing decoded).
  void discard(size_t handle);

  // Nothing recorded from here on folds into what came before; returns the index of
  // the next entry. Tests look at what follows a barrier.
  size_t barrier();

  const std::vector<TraceEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  // How many accesses have been recorded, one by one as a Reader gives them (a spin
  // counts once): the number of the last, from 1, as `peiboard diff` numbers them.
  uint64_t accessCount() const { return accesses_; }
  // Calls `reached` once, as access `number` (from 1) is recorded, before the access
  // has any effect: the guest or the module that makes it is inside the primitive.
  void watchAccess(uint64_t number, std::function<void()> reached) {
    watchedAccess_ = number;
    reached_ = std::move(reached);
  }
  // Forgets every entry, as a trace that has just begun.
  void clear() { *this = Trace(); }
  // Without folding of repeated runs (identical neighbours still fold): every entry
  // keeps the time it was recorded at.
  void stopFoldingRuns() { foldRuns_ = false; }
  // Keeps no entry but those still open, which the machine fills in as the call or the
  // write goes on (a service call's status, the register a write reached), and drops
  // each when it closes: for a boot whose trace nobody reads, such as a fuzzer's. A
  // fuzzed boot can make millions of accesses, and storing them took about a quarter
  // of its time.
  void keepOnlyOpenEntries() { keeping_ = false; }

  // The accesses from entry `first` on, one entry each (a spin stays one entry); a
  // repeated run shows the entries of its first occurrence at the times of its own pass,
  // each spin with the TSC its own last read gave.
  // Identical accesses in a row carry the time of the first of them.
  std::vector<TraceEntry> expand(size_t first = 0) const;
  // How many accesses, one by one as expand() gives them, the predicate selects.
  uint64_t count(const std::function<bool(const TraceEntry&)>& counted) const;
  // How many entries a Reader that keeps counts gives for a folded record (at most
  // UINT64_MAX: a record read from a file may claim any number).
  static uint64_t countStored(const std::vector<TraceEntry>& entries);
  // One lasting copy of each text, for the details of entries.
  static std::string_view intern(std::string_view text);
  // A name as lasting as the process, for an entry that outlives the models that
  // name their registers; the spin's and the "again" entries' stay the same pointer.
  static const char* lastingName(std::string_view name);
  // Every entry's name made lasting: the record outlives its machine.
  void keepNames();

  // The accesses one by one as expand() gives them, without holding them all: a long
  // wait stands for millions of them.
  class Reader {
   public:
    // Over the folded record, entries(). With keepCounts, identical accesses in a row
    // stay one entry with its repeat count, as recorded: only "again" runs expand.
    explicit Reader(const std::vector<TraceEntry>& entries, bool keepCounts = false)
        : entries_(entries), keepCounts_(keepCounts) {
      frames_.push_back({0, 0, entries_.size(), 0, 0, 0, 0});
    }
    // The next access, valid until the next call; nullptr after the last.
    const TraceEntry* next();

   private:
    // A run of stored entries being read: the whole trace, or the run an "again"
    // entry repeats, with the time shift of its current repetition.
    struct Frame {
      size_t first, at, end;
      int64_t shift, period;
      uint32_t repetitionsLeft, copiesLeft;
    };
    const std::vector<TraceEntry>& entries_;
    bool keepCounts_;
    std::vector<Frame> frames_;
    TraceEntry current_{};
  };

 private:
  // A piece of what a run matched: `repetitions` passes of the `length` stored entries
  // from `source`, one every periodNs, standing for `steps` of the entries being matched.
  struct Piece {
    uint32_t source, length, repetitions, steps;
    uint64_t periodNs;
  };
  // Walks a run of stored entries as the accesses they stand for, into the runs that
  // "again" entries name, with the times a Reader gives them.
  class Cursor {
   public:
    Cursor(const std::vector<TraceEntry>& entries, uint32_t source, uint32_t limit)
        : source_(source), limit_(limit), top_(source), startNs_(static_cast<int64_t>(entries[source].timeNs)) {}
    const TraceEntry* peek(const std::vector<TraceEntry>& entries);
    // How long after the run's first access the entry peek() gave comes.
    int64_t offsetNs(const TraceEntry& peeked) const {
      return static_cast<int64_t>(peeked.timeNs) + (frames_.empty() ? 0 : frames_.back().shiftNs) - startNs_;
    }
    void advance(const std::vector<TraceEntry>& entries);
    bool complete() const { return frames_.empty() && top_ == limit_; }
    // Once complete(): the whole run, one pass of it.
    Piece whole() const { return {source_, limit_ - source_, 1, matched_, 0}; }
    // What has matched so far, as pieces that end at whole stored entries: the entries
    // of the run walked through, then for each "again" entry the cursor is inside, its
    // passes done and the entries of the pass in progress.
    void pieces(std::vector<Piece>& out) const;

   private:
    void stepPast();
    // An "again" entry being walked: `left` passes to go, the current one included;
    // the matched count when it began, when the current pass began and after the last
    // whole entry of that pass; what moves the run's stored times to the current pass.
    struct Frame {
      uint32_t next, first, end, left, repetitions;
      uint32_t began, passBegan, wholeEntries;
      int64_t shiftNs, periodNs;
    };
    uint32_t source_, limit_, top_;
    int64_t startNs_;
    uint32_t consumed_ = 0, matched_ = 0;  // matched up to the last whole entry, and in all
    std::vector<Frame> frames_;
  };
  // Earlier entries with the same content, newest last: where a repeated run may start.
  static constexpr size_t kCandidates = 8;
  struct Candidates {
    uint32_t at[kCandidates];
    uint8_t count = 0;
  };
  // The pieces worth folding of the best match so far, and the entries they save.
  struct Best {
    std::vector<Piece> pieces;
    int64_t saving = 0;
  };
  bool foldsIntoLast(const TraceEntry& entry) const;
  void fold(bool all = false);
  void step();
  void startRun(size_t index);
  void matchRun(size_t index);
  void afterMatch();
  // The "again" entry just before the match, if it may take more passes.
  const TraceEntry* againBefore() const;
  // The entry before the match is an "again" entry of this run, and the match begins
  // where its next pass would.
  bool followsSameRun(const Piece& run) const;
  // The "again" entry `last` is of the piece's run, and the piece's passes, the first
  // at startNs, go on one period after its own.
  static bool joins(const TraceEntry& last, const Piece& piece, uint64_t startNs);
  // `last` takes the piece's passes, as joins() allowed.
  static void join(TraceEntry& last, const Piece& piece, uint64_t startNs);
  // Keeps the best prefix of what the cursor matched, if it saves more than best_.
  void consider(const Cursor& cursor);
  void endRun();
  void emit(const std::vector<Piece>& pieces, bool restart);
  void expandRange(size_t first, size_t end, int64_t shift, std::vector<TraceEntry>& out) const;
  // `weight` gives what one stored entry (not an "again" one) counts for.
  static uint64_t countRange(const std::vector<TraceEntry>& entries, size_t first, size_t end,
                             const std::function<uint64_t(const TraceEntry&)>& weight,
                             std::unordered_map<uint64_t, uint64_t>& runs);

  // Counts one more access, and calls the watch when it is the one watched.
  void countAccess() {
    if (++accesses_ == watchedAccess_) [[unlikely]] {
      watchedAccess_ = 0;
      reached_();
    }
  }

  std::vector<TraceEntry> entries_;
  uint64_t accesses_ = 0;
  uint64_t watchedAccess_ = 0;  // 0: none
  std::function<void()> reached_;
  bool foldRuns_ = true;
  bool keeping_ = true;  // entries stay once closed
  std::vector<size_t> open_;
  bool spinning_ = false;                          // the last entry is a spin the next RDTSC or PAUSE continues
  size_t processed_ = 0;                           // entries the folding has looked at
  size_t floor_ = 0;                               // nothing folds into entries before this one
  std::unordered_map<uint64_t, Candidates> seen_;  // earlier entries by content
  // The run being matched: the entries from dst_ on repeat the runs the cursors walk.
  bool matching_ = false;
  bool restarted_ = false;
  size_t dst_ = 0;
  size_t noRunAt_ = SIZE_MAX;
  std::vector<Cursor> cursors_;
  Best best_;
  std::vector<Piece> pieces_;  // scratch for consider()
};

// An open entry for the length of a call; closed when it goes out of scope.
class OpenEntry {
 public:
  OpenEntry(Trace& trace, TraceEntry entry) : trace_(trace), handle_(trace.open(entry)) {}
  // close() throws only when the host runs out of memory, which ends the bench anyway.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~OpenEntry() {
    if (!done_) {
      trace_.close(handle_);
    }
  }
  OpenEntry(const OpenEntry&) = delete;
  OpenEntry& operator=(const OpenEntry&) = delete;

  TraceEntry& entry() { return trace_.opened(handle_); }
  void discard() {
    trace_.discard(handle_);
    done_ = true;
  }

 private:
  Trace& trace_;
  size_t handle_;
  bool done_ = false;
};

}  // namespace sim
