#include "report/Waits.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

namespace sim {

namespace {

// A read worth naming as what a loop polled; a decoded I2C or sideband read says more
// than the controller registers that carried it.
struct PolledRead {
  std::string name;
  uint64_t value;
  bool decoded;
};

std::optional<PolledRead> polledRead(const TraceEntry& e) {
  if (e.write || e.name == nullptr || e.name == kSpinName) {
    return std::nullopt;
  }
  switch (e.space) {
    case Space::I2c:
    case Space::MessageBus: return PolledRead{e.name, e.value, true};
    case Space::Mmio:
    case Space::Io:
    case Space::Msr: return PolledRead{e.name, e.value, false};
    default: return std::nullopt;
  }
}

bool isStall(const TraceEntry& e) {
  return e.space == Space::Service && e.name != nullptr && std::string_view(e.name) == "Stall";
}

// "Stall 10 ms" from the call's detail, "10000 us".
std::string stallName(const TraceEntry& e) {
  uint64_t us = 0;
  for (char c : e.detail) {
    if (c < '0' || c > '9') {
      break;
    }
    us = us * 10 + static_cast<uint64_t>(c - '0');
  }
  return us != 0 && us % 1000 == 0 ? "Stall " + std::to_string(us / 1000) + " ms"
                                   : "Stall " + std::to_string(us) + " us";
}

// The waits of one kind: a pass joins the open wait when it is of the same length and
// the loop read the same register before it.
class Grouper {
 public:
  explicit Grouper(std::function<void(Wait&&)> closed) : closed_(std::move(closed)) {}

  void read(const PolledRead& read) {
    if (!polled_ || read.decoded || !polled_->decoded) {
      polled_ = read;
    }
  }
  void pass(Wait::Kind kind, std::string each, uint64_t startNs, uint64_t endNs) {
    std::string polled = polled_ ? polled_->name : std::string();
    uint64_t value = polled_ ? polled_->value : 0;
    polled_.reset();
    if (open_ && open_->each == each && open_->polled == polled) {
      open_->passes++;
      open_->endNs = endNs;
      open_->lastValue = value;
      return;
    }
    close();
    open_ = Wait{kind, startNs, endNs, std::move(each), std::move(polled), value, 1};
  }
  void close() {
    if (open_) {
      Wait wait = std::move(*open_);
      open_.reset();
      closed_(std::move(wait));
    }
    polled_.reset();
  }

 private:
  std::function<void(Wait&&)> closed_;
  std::optional<Wait> open_;
  std::optional<PolledRead> polled_;
};

}  // namespace

std::string Wait::label() const {
  if (passes == 1) {
    return kind == Kind::Spin ? "busy-wait " + each : each;
  }
  std::string count = std::to_string(passes) + " \u00d7 " + each;
  return polled.empty() ? count : "poll " + polled + ", " + count;
}

namespace {

// One walk over the trace, handing over each wait of one kind as it closes; the waits of
// each kind close in the order they began.
void walkWaits(const Trace& trace, uint64_t endNs, Wait::Kind kind, const std::function<void(Wait&&)>& closed) {
  auto ignored = [](Wait&&) {};
  Grouper stalls(kind == Wait::Kind::Stall ? closed : ignored);
  Grouper spins(kind == Wait::Kind::Spin ? closed : ignored);
  // A pass ends when the module does the next thing; an I2C transfer is the device's
  // own activity, recorded when the bus finishes it, and ends nothing.
  std::optional<TraceEntry> pending;
  auto finish = [&](uint64_t end) {
    if (!pending) {
      return;
    }
    if (isStall(*pending)) {
      spins.close();
      stalls.pass(Wait::Kind::Stall, stallName(*pending), pending->timeNs, end);
    } else {
      spins.pass(Wait::Kind::Spin, "spin", pending->timeNs, end);
    }
    pending.reset();
  };
  Trace::Reader reader(trace.entries());
  while (const TraceEntry* e = reader.next()) {
    if (e->space != Space::I2c) {
      finish(e->timeNs);
    }
    if (e->space == Space::Bench && e->name != nullptr && std::string_view(e->name) == "step") {
      stalls.close();
      spins.close();
    } else if (e->write && e->space != Space::I2c) {
      // A busy wait polls; a write between two spins makes them two waits (a Stall
      // loop may write: it may reach its register over I2C).
      spins.close();
    } else if (isStall(*e) || e->name == kSpinName) {
      pending = *e;
    } else if (std::optional<PolledRead> read = polledRead(*e)) {
      stalls.read(*read);
      spins.read(*read);
    }
  }
  finish(endNs);
  stalls.close();
  spins.close();
}

}  // namespace

void forEachWait(const Trace& trace, uint64_t endNs, const std::function<void(const Wait&)>& found) {
  // A Stall wait closes only when the next wait or step begins, after the spin waits
  // that followed it: the few Stall waits are found first, then merged into the spin
  // waits, of which a long charging wait makes millions, as they come.
  std::vector<Wait> stalls;
  walkWaits(trace, endNs, Wait::Kind::Stall, [&](Wait&& wait) { stalls.push_back(std::move(wait)); });
  size_t next = 0;
  walkWaits(trace, endNs, Wait::Kind::Spin, [&](Wait&& spin) {
    for (; next < stalls.size() && stalls[next].startNs < spin.startNs; next++) {
      found(stalls[next]);
    }
    found(spin);
  });
  for (; next < stalls.size(); next++) {
    found(stalls[next]);
  }
}

std::vector<Wait> findWaits(const Trace& trace, uint64_t endNs) {
  std::vector<Wait> waits;
  forEachWait(trace, endNs, [&](const Wait& wait) { waits.push_back(wait); });
  return waits;
}

std::vector<WaitSummary> summarizeWaits(const Trace& trace, uint64_t endNs, const std::vector<TimeRange>& ranges) {
  std::vector<WaitSummary> summaries(ranges.size());
  std::vector<uint64_t> coveredTo(ranges.size(), 0);  // a wait inside another counts once
  forEachWait(trace, endNs, [&](const Wait& wait) {
    for (size_t i = 0; i < ranges.size(); i++) {
      if (wait.startNs < ranges[i].startNs || wait.startNs >= ranges[i].endNs) {
        continue;
      }
      WaitSummary& summary = summaries[i];
      summary.count++;
      uint64_t from = std::max(wait.startNs, coveredTo[i]), to = std::min(wait.endNs, ranges[i].endNs);
      summary.waitedNs += to > from ? to - from : 0;
      coveredTo[i] = std::max(coveredTo[i], to);
      if (!summary.longest || wait.endNs - wait.startNs > summary.longest->endNs - summary.longest->startNs) {
        summary.longest = wait;
      }
    }
  });
  return summaries;
}

}  // namespace sim
