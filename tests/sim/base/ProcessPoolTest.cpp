// The process pool of the sweep and the differential: each job in a child of its own,
// its JSON result handed back, a crash or a time limit ending only that child, and no
// more children at once than the slots.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/ProcessPool.h"

namespace {

using namespace std::chrono_literals;

std::map<size_t, sim::ChildEnd> runJobs(size_t count, const sim::ProcessPoolOptions& options,
                                        const std::function<nlohmann::json(size_t)>& job) {
  std::map<size_t, sim::ChildEnd> ends;
  sim::runInProcessPool(count, options, job, [&](size_t index, const sim::ChildEnd& end) {
    EXPECT_FALSE(ends.contains(index)) << "job " << index << " ended twice";
    ends[index] = end;
  });
  EXPECT_EQ(ends.size(), count);
  return ends;
}

// Each child's JSON reaches the parent as the child made it, for its own job.
TEST(ProcessPool, EachChildHandsBackItsJson) {
  auto ends = runJobs(3, {2, std::nullopt, false}, [](size_t i) {
    return nlohmann::json{{"job", i}, {"pid", getpid()}, {"text", std::string(100'000, 'x')}};
  });
  for (const auto& [index, end] : ends) {
    ASSERT_TRUE(end.result) << "job " << index;
    EXPECT_EQ((*end.result)["job"], index);
    // A process of its own, not the parent.
    EXPECT_NE((*end.result)["pid"], getpid());
    // More than a pipe holds at once.
    EXPECT_EQ((*end.result)["text"].get<std::string>().size(), 100'000u);
    EXPECT_FALSE(end.signal);
    EXPECT_EQ(end.exitStatus, 0);
    EXPECT_FALSE(end.timedOut);
  }
}

// A child that crashes, exits on its own or throws ends without a result, with the
// signal or the status and what it wrote to its standard error; the other jobs still
// hand theirs back.
TEST(ProcessPool, AChildThatCrashesEndsOnlyItsJob) {
  auto ends = runJobs(4, {2, std::nullopt, true}, [](size_t i) -> nlohmann::json {
    switch (i) {
      case 1: std::fputs("about to abort\n", stderr); std::abort();
      case 2: std::fputs("leaving early\n", stderr); _exit(5);
      case 3: throw std::runtime_error("a job that throws");
      default: return {{"job", i}};
    }
  });
  ASSERT_TRUE(ends[0].result);
  EXPECT_EQ((*ends[0].result)["job"], 0);
  EXPECT_EQ(ends[0].errors, "");

  EXPECT_FALSE(ends[1].result);
  EXPECT_EQ(ends[1].signal, SIGABRT);
  EXPECT_EQ(ends[1].errors, "about to abort\n");

  EXPECT_FALSE(ends[2].result);
  EXPECT_FALSE(ends[2].signal);
  EXPECT_EQ(ends[2].exitStatus, 5);
  EXPECT_EQ(ends[2].errors, "leaving early\n");

  // The exception ends the child; it does not come back into the parent's code.
  EXPECT_FALSE(ends[3].result);
  EXPECT_EQ(ends[3].signal, SIGABRT);
  EXPECT_NE(ends[3].errors.find("a job that throws"), std::string::npos) << ends[3].errors;
  for (const auto& [index, end] : ends) {
    EXPECT_FALSE(end.timedOut) << "job " << index;
  }
}

// A child still running at its time limit is killed and says so; one that finishes
// within it does not; the run does not wait for the one killed.
TEST(ProcessPool, AChildPastItsTimeLimitIsKilled) {
  auto start = std::chrono::steady_clock::now();
  auto ends = runJobs(2, {2, 200ms, false}, [](size_t i) {
    if (i == 0) {
      std::this_thread::sleep_for(30s);
    }
    return nlohmann::json{{"job", i}};
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(ends[0].timedOut);
  EXPECT_EQ(ends[0].signal, SIGKILL);
  EXPECT_FALSE(ends[0].result);
  EXPECT_FALSE(ends[1].timedOut);
  ASSERT_TRUE(ends[1].result);
  EXPECT_EQ((*ends[1].result)["job"], 1);
}

// Nine jobs on three slots: every job runs once, never more than three at a time (each
// child's start and end on the monotonic clock that all processes share).
TEST(ProcessPool, MoreJobsThanSlotsRunAtMostSlotsAtOnce) {
  constexpr unsigned kSlots = 3;
  auto ends = runJobs(9, {kSlots, std::nullopt, false}, [](size_t) {
    auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    int64_t started = now();
    std::this_thread::sleep_for(100ms);
    return nlohmann::json{{"start", started}, {"end", now()}};
  });
  size_t mostAtOnce = 0;
  for (const auto& [index, end] : ends) {
    ASSERT_TRUE(end.result) << "job " << index;
    int64_t at = (*end.result)["start"];
    size_t running = static_cast<size_t>(std::count_if(ends.begin(), ends.end(), [&](const auto& other) {
      return (*other.second.result)["start"] <= at && at < (*other.second.result)["end"];
    }));
    mostAtOnce = std::max(mostAtOnce, running);
  }
  EXPECT_LE(mostAtOnce, kSlots);
  // The slots are used: the jobs did not run one after the other.
  EXPECT_GE(mostAtOnce, 2u);
}

}  // namespace
