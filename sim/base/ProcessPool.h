// Jobs run each in a forked child process, a few at a time: a child hands its result
// back to the parent as JSON through a pipe, so that a crash, a sanitizer report or a
// host-side hang of one job ends that job, not the run. A child may be given a time
// limit, past which it is killed.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace sim {

struct ProcessPoolOptions {
  unsigned slots = 1;  // children running at once; at least one
  // The host time a child may run before it is killed; none without it.
  std::optional<std::chrono::milliseconds> timeLimit;
  // The children's standard error collected for the parent (ChildEnd::errors) rather
  // than written where the parent's goes.
  bool collectErrors = false;
};

// How a child ended.
struct ChildEnd {
  // What it handed back, when it did and then exited with status 0.
  std::optional<nlohmann::json> result;
  bool timedOut = false;      // it was killed at its time limit
  std::optional<int> signal;  // the signal that ended it
  int exitStatus = 0;         // when no signal did
  std::string errors;         // its standard error, when collected
};

// Runs job(i) for each i below `count`, each in a child of its own, and calls
// finished(i, end) in the parent as each child ends (in the order they end). A job that
// throws ends its child through std::terminate: it never returns into the parent's code.
void runInProcessPool(size_t count, const ProcessPoolOptions& options,
                      const std::function<nlohmann::json(size_t index)>& job,
                      const std::function<void(size_t index, const ChildEnd& end)>& finished);

}  // namespace sim
