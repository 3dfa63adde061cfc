/*
 * Rebuilds the guest's call stack from block starts and books instructions and virtual time to it.
 * Calls from the bench open and close the outer frames, and block() infers the rest from the stack
 * pointer. Two records grow side by side: nodes_, a tree with one entry per distinct stack, which
 * stacks() turns into costs, and calls_, a list of slices in time, which calls() returns. Entry
 * points charge the elapsed time before they change the frames, so that it goes to the stack that
 * was on top while it passed.
 */
#include "emu/CallStacks.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/Text.h"

namespace sim {

void CallStacks::benchCallStarts(uint32_t function, uint32_t stackPointer, uint64_t nowNs) {
  charge(nowNs);
  push(function, stackPointer, true, nowNs);
}

void CallStacks::benchCallReturned(uint64_t nowNs) {
  // Frames are closed down to the nearest one the bench opened, so when bench calls nest, the
  // outer call and its frames stay open.
  charge(nowNs);
  // The frames the call left open end with it: a stop of the boot, a fault.
  while (!frames_.empty()) {
    bool fromBench = frames_.back().fromBench;
    pop(nowNs);
    if (fromBench) {
      break;
    }
  }
}

void CallStacks::block(uint32_t address, bool entersFunction, uint32_t stackPointer, uint32_t instructions,
                       uint64_t nowNs) {
  if (frames_.empty()) {
    return;  // no call of the bench under way: not followed
  }
  charge(nowNs);
  // The loop needs no check for an empty stack: the bottom frame is from the bench and stops it.
  // For example, a caller entered at 0x1010 calls with ESP at 0x1000, so the callee's entry is
  // 0x0FFC. After the RET, ESP is 0x1000: the callee is popped and the caller stays.
  while (!frames_.back().fromBench && frames_.back().entryStackPointer < stackPointer) {
    pop(nowNs);
  }
  const Frame& top = frames_.back();
  // A block at the same stack pointer in the same function is no new call. It is the first block
  // of a call the bench has just pushed, or a loop back to the function's first byte.
  if (entersFunction && (stackPointer < top.entryStackPointer ||
                         (stackPointer == top.entryStackPointer && nodes_[top.node].function != address))) {
    push(address, stackPointer, false, nowNs);
  }
  // The top frame is fetched again because the push may have moved the frames in memory, leaving
  // the earlier reference invalid.
  nodes_[frames_.back().node].instructions += instructions;
  instructions_ += instructions;
}

void CallStacks::push(uint32_t function, uint32_t stackPointer, bool fromBench, uint64_t nowNs) {
  size_t parent = frames_.empty() ? kNone : frames_.back().node;
  // A stack seen before reuses its node, so costs of repeated calls add up there. An outermost
  // call has kNone as its parent, which the cast turns into 0xFFFFFFFF in the key.
  auto [child, added] = children_.try_emplace(uint64_t{static_cast<uint32_t>(parent)} << 32 | function, nodes_.size());
  if (added) {
    nodes_.push_back({parent, function});
  }
  // sliceOf runs before the frame is appended, since it takes the last frame for the caller and
  // the number of frames for the depth.
  frames_.push_back({child->second, stackPointer, fromBench, sliceOf(function, nowNs), kNone, instructions_});
}

size_t CallStacks::sliceOf(uint32_t function, uint64_t nowNs) {
  if (frames_.empty()) {
    return openSlice(lastBenchCall_, function, nowNs);
  }
  Frame& caller = frames_.back();
  // Calls made inside a call that is not shown are not shown either, and no slice counts them.
  if (caller.call == kNone) {
    return kNone;
  }
  // A call of the function its caller called last, with nothing called in between,
  // joins that call's slice; any other opens one while its caller's slice shows fewer
  // than kSlicesPerCallee of the function.
  if (caller.lastCallee == kNone || calls_[caller.lastCallee].function != function) {
    // Twenty calls of B in a row make one slice with 20 calls. If B and C alternate twenty times
    // each, both get 16 slices and the caller's callsNotShown reaches 4 + 4 = 8.
    uint32_t& shown = slicesShown_[uint64_t{static_cast<uint32_t>(caller.call)} << 32 | function];
    if (shown == kSlicesPerCallee) {
      calls_[caller.call].callsNotShown++;
      caller.lastCallee = kNone;  // a call after this one follows a call not shown
      return kNone;
    }
    shown++;
  }
  return openSlice(caller.lastCallee, function, nowNs);
}

// The reference is the caller's own memory of its last callee, or lastBenchCall_ for an outermost
// call, so setting it here is what lets the next call join. A joined slice keeps its first start
// time.
size_t CallStacks::openSlice(size_t& lastCallee, uint32_t function, uint64_t nowNs) {
  if (lastCallee == kNone || calls_[lastCallee].function != function) {
    lastCallee = calls_.size();
    calls_.push_back({function, static_cast<uint32_t>(frames_.size()), nowNs, nowNs, 0, 0, 0});
  }
  calls_[lastCallee].calls++;
  return lastCallee;
}

void CallStacks::pop(uint64_t nowNs) {
  const Frame& frame = frames_.back();
  if (frame.call != kNone) {
    Call& call = calls_[frame.call];
    call.endNs = nowNs;
    // The difference of the running total includes the callees' instructions, unlike a node's
    // count. A slice of several calls adds up their shares and ends with the last of them.
    call.instructions += instructions_ - frame.instructionsAtStart;
  }
  frames_.pop_back();
}

void CallStacks::charge(uint64_t nowNs) {
  // With no call under way the time is charged to nobody, but lastNs_ still moves on, so the
  // bench's own time does not fall on the next call.
  if (!frames_.empty()) {
    nodes_[frames_.back().node].ns += nowNs - lastNs_;
  }
  lastNs_ = nowNs;
}

std::vector<ActiveCall> CallStacks::underWay() const {
  std::vector<ActiveCall> active;
  for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
    active.push_back({nodes_[frame->node].function, frame->entryStackPointer});
  }
  return active;
}

std::vector<StackCost> CallStacks::stacks(const NameOf& nameOf) const {
  std::unordered_map<uint32_t, std::string> names;
  auto name = [&](uint32_t function) -> const std::string& {
    auto [at, added] = names.try_emplace(function);
    if (added) {
      at->second = nameOf(function);
    }
    return at->second;
  };
  std::vector<StackCost> stacks;
  for (const Node& node : nodes_) {
    if (node.instructions == 0 && node.ns == 0) {
      continue;
    }
    StackCost cost{{}, node.instructions, node.ns};
    // Walks from the innermost function to the root, whose parent kNone is no index into nodes_;
    // the frames are then reversed to read from the outermost.
    for (const Node* frame = &node;; frame = &nodes_[frame->parent]) {
      cost.frames.push_back(name(frame->function));
      if (frame->parent == kNone) {
        break;
      }
    }
    std::reverse(cost.frames.begin(), cost.frames.end());
    stacks.push_back(std::move(cost));
  }
  std::sort(stacks.begin(), stacks.end(), [](const StackCost& a, const StackCost& b) { return a.frames < b.frames; });
  return stacks;
}

std::vector<GuestCall> CallStacks::calls(const NameOf& nameOf) const {
  std::unordered_map<uint32_t, std::string> names;
  std::vector<GuestCall> calls;
  calls.reserve(calls_.size());
  // A slice gets its end time and instructions only when its calls are popped, so a call still
  // under way is missing from both.
  for (const Call& call : calls_) {
    auto [name, added] = names.try_emplace(call.function);
    if (added) {
      name->second = nameOf(call.function);
    }
    calls.push_back(
        {name->second, call.depth, call.startNs, call.endNs, call.calls, call.instructions, call.callsNotShown});
  }
  return calls;
}

void writeCollapsedStacks(std::ostream& out, const std::vector<StackCost>& stacks, bool virtualTime) {
  for (const StackCost& stack : stacks) {
    uint64_t cost = virtualTime ? stack.ns : stack.instructions;
    if (cost == 0) {
      continue;
    }
    for (size_t i = 0; i < stack.frames.size(); i++) {
      out << (i == 0 ? "" : ";") << stack.frames[i];
    }
    out << ' ' << cost << '\n';
  }
}

void writeTopFunctions(std::ostream& out, const std::vector<StackCost>& stacks, size_t count) {
  struct Totals {
    uint64_t exclusiveInstructions = 0;
    uint64_t inclusiveInstructions = 0;
    uint64_t exclusiveNs = 0;
    uint64_t inclusiveNs = 0;
  };
  std::map<std::string, Totals> functions;
  // A stack main;a;a that cost 10 instructions gives a 10 exclusive and 10 inclusive, and main 0
  // exclusive and 10 inclusive.
  for (const StackCost& stack : stacks) {
    Totals& leaf = functions[stack.frames.back()];
    leaf.exclusiveInstructions += stack.instructions;
    leaf.exclusiveNs += stack.ns;
    // A function on the stack twice (a recursion) counts the stack's cost once.
    for (const std::string& frame : std::set<std::string>(stack.frames.begin(), stack.frames.end())) {
      functions[frame].inclusiveInstructions += stack.instructions;
      functions[frame].inclusiveNs += stack.ns;
    }
  }
  std::vector<std::pair<std::string, Totals>> ranked(functions.begin(), functions.end());
  // Ranked by exclusive instructions, then exclusive time, both descending. The map supplies the
  // functions by name, and the stable sort keeps that order among equals.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.exclusiveInstructions, a.second.exclusiveNs) >
           std::tie(b.second.exclusiveInstructions, b.second.exclusiveNs);
  });
  ranked.resize(std::min(count, ranked.size()));
  out << format("%13s %13s %16s %16s  %s\n", "instructions", "inclusive", "virtual time", "inclusive", "function");
  for (const auto& [function, totals] : ranked) {
    out << format("%13llu %13llu %16s %16s  ", static_cast<unsigned long long>(totals.exclusiveInstructions),
                  static_cast<unsigned long long>(totals.inclusiveInstructions),
                  microseconds(totals.exclusiveNs).c_str(), microseconds(totals.inclusiveNs).c_str())
        << function << '\n';
  }
}

}  // namespace sim
