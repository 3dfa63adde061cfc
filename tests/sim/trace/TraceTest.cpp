// The trace folds what the module repeats and gives every access back, in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "base/Clock.h"
#include "trace/Trace.h"

namespace {

sim::TraceEntry read(uint32_t address, uint64_t value) {
  return {0, sim::Space::Mmio, false, 4, address, value, nullptr, sim::kNoPciAddress, 0, {}};
}

sim::TraceEntry service(const char* name, const char* detail) {
  return {0, sim::Space::Service, false, 0, 0, 0, name, sim::kNoPciAddress, 0, detail};
}

// The same access with the same outcome (a spin's last TSC reading among them), whatever
// its time.
bool sameAccess(const sim::TraceEntry& a, const sim::TraceEntry& b) {
  return a.space == b.space && a.write == b.write && a.width == b.width && a.address == b.address &&
         a.value == b.value && a.name == b.name && a.repeat == b.repeat && a.detail == b.detail;
}

// A TSC frequency at which no pass of the loops below lasts a whole number of ticks: a
// spin repeated one pass later does not read the TSC a fixed number of ticks later.
constexpr uint64_t kTscHz = 1'234'567'891;

// Records each access `takesNs` (100 ns unless the test says) after the one before, into
// the trace and into one that folds no runs, only identical accesses in a row: what a
// folded run stands for, exactly as it was recorded. Keeps what was recorded, too.
struct Recorder {
  sim::Trace trace;
  sim::Trace unfolded;
  std::vector<sim::TraceEntry> recorded;
  uint64_t now = 0;
  sim::Counter tsc{kTscHz};

  Recorder() { unfolded.stopFoldingRuns(); }
  void record(sim::TraceEntry e, uint64_t takesNs = 100) {
    e.timeNs = now;
    now += takesNs;
    trace.record(e);
    unfolded.record(e);
    recorded.push_back(e);
  }
  // A busy wait of `instructions` RDTSC, one every 20 ns, as one spin entry that ends on
  // the last TSC read.
  void spin(uint32_t instructions) {
    uint64_t lastNs = now + uint64_t{instructions - 1} * 20;
    sim::TraceEntry spin{
        now, sim::Space::Instruction, false, 0, 0, 0, sim::kSpinName, sim::kNoPciAddress, instructions - 1, {}};
    for (uint64_t readNs = now; readNs <= lastNs; readNs += 20) {
      spin.value = tsc.at(readNs);
      for (sim::Trace* t : {&trace, &unfolded}) {
        if (readNs == now) {
          t->startSpin(now, spin.value, kTscHz);
        } else {
          t->continueSpin(readNs, spin.value);
        }
      }
    }
    spin.lastReadAfterNs = lastNs - now;
    spin.tscHz = kTscHz;
    recorded.push_back(spin);
    now = lastNs + 100;
  }
  // A service call whose status is known only when it returns, with accesses inside.
  void call(sim::TraceEntry e, uint64_t status, const std::function<void()>& inside) {
    e.timeNs = now;
    size_t handle = trace.open(e), unfoldedHandle = unfolded.open(e);
    recorded.push_back(e);
    size_t at = recorded.size() - 1;
    inside();
    trace.opened(handle).value = unfolded.opened(unfoldedHandle).value = recorded[at].value = status;
    trace.close(handle);
    unfolded.close(unfoldedHandle);
  }
  void expectExpandsToWhatWasRecorded() const {
    std::vector<sim::TraceEntry> expanded = trace.expand();
    ASSERT_EQ(expanded.size(), recorded.size());
    for (size_t i = 0; i < expanded.size(); i++) {
      ASSERT_TRUE(sameAccess(expanded[i], recorded[i])) << "access " << i;
    }
    // Read back with their counts, the entries are those of the recording that folds no
    // runs, each at the time it was recorded.
    sim::Trace::Reader counted(trace.entries(), true);
    for (size_t i = 0; i < unfolded.size(); i++) {
      const sim::TraceEntry* read = counted.next();
      ASSERT_NE(read, nullptr) << "entry " << i;
      ASSERT_TRUE(sameAccess(*read, unfolded.entries()[i])) << "entry " << i;
      ASSERT_EQ(read->timeNs, unfolded.entries()[i].timeNs) << "entry " << i;
    }
    EXPECT_EQ(counted.next(), nullptr);
    // The reader gives the same, one access at a time.
    sim::Trace::Reader reader(trace.entries());
    for (size_t i = 0; i < recorded.size(); i++) {
      const sim::TraceEntry* read = reader.next();
      ASSERT_NE(read, nullptr) << "access " << i;
      ASSERT_TRUE(sameAccess(*read, recorded[i])) << "access " << i;
      ASSERT_EQ(read->timeNs, expanded[i].timeNs) << "access " << i;
    }
    EXPECT_EQ(reader.next(), nullptr);
  }
};

TEST(Trace, IdenticalAccessesFoldIntoOneEntryWithACount) {
  Recorder r;
  for (int i = 0; i < 5; i++) {
    r.record(read(0x34, 0));
  }
  r.record(read(0x34, 0x40));
  ASSERT_EQ(r.trace.size(), 2u);
  EXPECT_EQ(r.trace.entries()[0].repeat, 4u);
  EXPECT_EQ(r.trace.count([](const sim::TraceEntry& e) { return e.value == 0; }), 5u);
  r.expectExpandsToWhatWasRecorded();
}

TEST(Trace, APollWithItsDelayFoldsIntoOneEntryPerLoopAndExpandsWithItsTimes) {
  // 10,000 passes of: status read, the delay's service lookup, a spin; then the status
  // the loop waited for. The status read takes as long on each pass, or takes longer on
  // later passes: those carry their own times, and a loop whose passes are alike again
  // still folds.
  struct Case {
    const char* what;
    std::function<uint64_t(int)> statusReadNs;
    size_t stored;
  };
  const Case cases[] = {
      {"every pass alike", [](int) { return 100; }, 8},
      {"slower from pass 4000 on", [](int pass) { return pass < 4000 ? 100 : 350; }, 16},
      {"one slow pass", [](int pass) { return pass == 7 ? 2000 : 100; }, 24},
      {"slower on each pass", [](int pass) { return 100 + pass; }, 40'001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    for (int pass = 0; pass < 10'000; pass++) {
      r.record(read(0x34, 0), c.statusReadNs(pass));
      r.record(read(0x70, 6));
      r.record(service("GetHobList", ""));
      r.spin(170);
    }
    r.record(read(0x34, 0x40));
    EXPECT_LE(r.trace.size(), c.stored);
    EXPECT_EQ(r.trace.count([](const sim::TraceEntry& e) { return e.address == 0x34; }), 10'001u);
    r.expectExpandsToWhatWasRecorded();
  }
}

TEST(Trace, AnOuterLoopFoldsWithTheInnerLoopsItHoldsAndStopsGrowing) {
  // A pass of the outer loop: two polls of different lengths and a long wait.
  auto passes = [](int count) {
    auto r = std::make_unique<Recorder>();
    for (int pass = 0; pass < count; pass++) {
      for (int poll = 0; poll < 3; poll++) {
        r->record(read(0x34, 0));
        r->spin(10);
      }
      r->record(read(0x34, 1));
      for (int poll = 0; poll < 5; poll++) {
        r->record(read(0x70, 0x23));
        r->spin(10);
      }
      r->record(read(0x70, 0x27));
      r->record(service("Stall", "50000 us"));
    }
    return r;
  };
  std::unique_ptr<Recorder> few = passes(20);
  std::unique_ptr<Recorder> many = passes(2000);
  // What is stored does not grow with the passes: the first, one "again" entry for the
  // passes after it, and the pass in progress.
  EXPECT_EQ(many->trace.size(), few->trace.size());
  EXPECT_LT(many->trace.size(), 40u);
  many->expectExpandsToWhatWasRecorded();
}

TEST(Trace, AWaitEndingPartWayThroughAnEarlierOneFoldsTheWholeWayAndExpandsWithItsTimes) {
  // A transfer: the command, a wait for the controller to go idle that gives up after
  // `passes` polls (each with the delay's lookup and a spin), then the status. The
  // waits after the first end part way through it, or go on beyond it.
  Recorder r;
  auto transfer = [&](int passes) {
    r.record(read(0x10, 0x400));
    r.record(read(0x9C, 1));
    for (int pass = 0; pass < passes; pass++) {
      r.record(read(0x70, 0x27));
      r.record(service("GetHobList", ""));
      r.spin(10);
    }
    r.record(read(0x70, 0x06));
    r.record(read(0x34, 0x40));
  };
  for (int passes : {5'000, 5'000, 3'000, 4'999, 7'000, 100, 5'000}) {
    transfer(passes);
  }
  // As at the end of a boot: what the folding was still matching folds.
  r.trace.barrier();
  EXPECT_LT(r.trace.size(), 40u);
  EXPECT_EQ(r.trace.count([](const sim::TraceEntry& e) { return e.address == 0x70 && e.value == 0x27; }), 30'099u);
  r.expectExpandsToWhatWasRecorded();
}

TEST(Trace, WhateverFoldsExpandGivesBackEveryAccessInOrder) {
  // Nested loops of random bodies from a small set of accesses, as polls make them; now
  // and then a read takes longer.
  for (uint32_t seed = 1; seed <= 16; seed++) {
    std::mt19937 random(seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    Recorder r;
    std::function<void(int)> body = [&](int depth) {
      uint32_t parts = 1 + below(4);
      for (uint32_t p = 0; p < parts; p++) {
        if (depth < 3 && below(3) == 0) {
          uint32_t passes = 1 + below(6);
          for (uint32_t i = 0; i < passes; i++) {
            body(depth + 1);
          }
        } else if (below(4) == 0) {
          r.spin(1 + below(3));
        } else {
          r.record(read(0x30 + 4 * below(3), below(2)), below(8) == 0 ? 300 : 100);
        }
      }
    };
    for (int i = 0; i < 60; i++) {
      body(0);
    }
    r.expectExpandsToWhatWasRecorded();
    auto selected = [](const sim::TraceEntry& e) { return e.address == 0x30 && e.value == 1; };
    EXPECT_EQ(r.trace.count(selected),
              static_cast<uint64_t>(std::count_if(r.recorded.begin(), r.recorded.end(), selected)))
        << "seed " << seed;
  }
}

TEST(Trace, NothingAfterABarrierFoldsIntoWhatCameBefore) {
  Recorder r;
  auto pass = [&] {
    r.record(read(0x34, 0));
    r.record(read(0x70, 6));
    r.spin(4);
    r.record(read(0x10, 0x400));
  };
  pass();
  pass();
  size_t mark = r.trace.barrier();
  // A spin after the barrier is one of its own.
  pass();
  pass();
  std::vector<sim::TraceEntry> since = r.trace.expand(mark);
  ASSERT_EQ(since.size(), 8u);
  EXPECT_EQ(since[0].address, 0x34u);
  EXPECT_EQ(since[2].repeat, 3u);
}

TEST(Trace, AnOpenEntryTakesItsOutcomeWhenItClosesAndThenFolds) {
  // A service call whose status is known only when it returns, with an access inside.
  Recorder r;
  for (int pass = 0; pass < 500; pass++) {
    r.call(service("InstallPpi", "EFI_PEI_STALL_PPI"), 0x80000002, [&] { r.record(read(0x34, 0)); });
  }
  EXPECT_LT(r.trace.size(), 10u);
  r.expectExpandsToWhatWasRecorded();
}

}  // namespace
