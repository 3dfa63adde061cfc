// The guest's calls as the profile follows them: the shadow call stack from blocks and
// stack pointers, on a made-up run and on the shipped image.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "board/Board.h"
#include "board/BoardFile.h"
#include "emu/CallStacks.h"
#include "emu/EmulatedModule.h"
#include "emu/ModuleImage.h"
#include "flow/Flow.h"
#include "machine/Machine.h"

namespace {

// The functions of a made-up run, at their first bytes, and a trap.
constexpr uint32_t kF = 0x1000, kG = 0x2000, kH = 0x3000, kK = 0x4000, kTrap = 0x0FFF0010;

std::string nameOf(uint32_t function) {
  const std::map<uint32_t, std::string> names = {{kF, "F"}, {kG, "G"}, {kH, "H"}, {kK, "K"}, {kTrap, "[T]"}};
  return names.at(function);
}

std::string joined(const std::vector<std::string>& frames) {
  std::string text;
  for (const std::string& frame : frames) {
    text += (text.empty() ? "" : ";") + frame;
  }
  return text;
}

struct Cost {
  uint64_t instructions;
  uint64_t ns;
  bool operator==(const Cost&) const = default;
};

std::map<std::string, Cost> costs(const sim::CallStacks& calls) {
  std::map<std::string, Cost> found;
  for (const sim::StackCost& stack : calls.stacks(nameOf)) {
    found[joined(stack.frames)] = {stack.instructions, stack.ns};
  }
  return found;
}

// The bench calls F with its return address at 0x8000. F pushes a register and calls G,
// which jumps to H (a tail call, at G's entry stack pointer); H returns to F, which calls
// a trap; the trap's service calls K from the bench, and K calls G. Each block's
// instructions and the time since the block before go to the stack on top.
TEST(CallStacks, FramesFollowTheStackPointer) {
  sim::CallStacks calls;
  calls.benchCallStarts(kF, 0x8000, 100);
  calls.block(kF, true, 0x8000, 3, 100);          // F's entry: the frame the bench opened
  calls.block(kF + 0x10, false, 0x7FFC, 2, 110);  // F, after a primitive of 10 ns
  calls.block(kG, true, 0x7FF8, 4, 110);          // F calls G
  calls.block(kH, true, 0x7FF8, 5, 120);          // G jumps to H
  calls.block(kH + 0x10, false, 0x7FF8, 1, 125);  // H
  calls.block(kF + 0x20, false, 0x7FFC, 2, 130);  // H returns to F: G ends with it
  calls.block(kTrap, true, 0x7FF8, 1, 130);       // F calls the trap
  calls.benchCallStarts(kK, 0x7F00, 330);         // whose service calls K
  calls.block(kK, true, 0x7F00, 6, 330);
  calls.block(kG, true, 0x7EFC, 7, 340);          // K calls G
  calls.benchCallReturned(350);                   // K returns, G's return leaving no block
  calls.block(kF + 0x30, false, 0x7FFC, 8, 360);  // the trap returns to F
  calls.block(kF, true, 0x8000, 9, 365);          // F pops the register, jumps to its start: no call
  calls.benchCallReturned(400);

  std::map<std::string, Cost> expected = {
      {"F", {3 + 2 + 2 + 8 + 9, 10 + 0 + 5 + 35}},
      {"F;G", {4, 10}},
      {"F;G;H", {5 + 1, 5 + 5}},
      {"F;[T]", {1, 200 + 10}},
      {"F;[T];K", {6, 10}},
      {"F;[T];K;G", {7, 10}},
  };
  EXPECT_EQ(costs(calls), expected);
}

// Calls of one function that follow each other from one caller are one slice; a slice
// shows at most kSlicesPerCallee slices of each function called inside it and counts
// the rest.
TEST(CallStacks, SlicesMergeRepeatedCallsAndShowAFewOfEachCallee) {
  sim::CallStacks calls;
  calls.benchCallStarts(kF, 0x8000, 0);
  calls.block(kF, true, 0x8000, 1, 0);
  uint64_t now = 0;
  auto callAndReturn = [&](uint32_t function) {
    calls.block(function, true, 0x7FF8, 1, now);
    now += 10;
    calls.block(kF + 0x10, false, 0x7FFC, 1, now);
  };
  callAndReturn(kG);
  callAndReturn(kG);
  callAndReturn(kH);
  // Then K and G in turn, a slice each: K's 17th call, and G's 16th and 17th (G has a
  // slice already), are not shown.
  constexpr uint32_t kShown = sim::CallStacks::kSlicesPerCallee;
  for (uint32_t i = 0; i < 2 * (kShown + 1); i++) {
    callAndReturn(i % 2 == 0 ? kK : kG);
  }
  calls.benchCallReturned(now);

  std::vector<sim::GuestCall> slices = calls.calls(nameOf);
  ASSERT_EQ(slices.size(), 1 + kShown + 1 + kShown);
  EXPECT_EQ(slices[0].function, "F");
  EXPECT_EQ(slices[0].endNs, now);
  EXPECT_EQ(slices[0].instructions, 1 + 2 * (3 + 2 * (kShown + 1)));
  EXPECT_EQ(slices[0].callsNotShown, 3u);
  // G twice in a row, then H: two slices, the first of both calls.
  EXPECT_EQ(slices[1].function, "G");
  EXPECT_EQ(slices[1].calls, 2u);
  EXPECT_EQ(slices[1].startNs, 0u);
  EXPECT_EQ(slices[1].endNs, 20u);
  EXPECT_EQ(slices[1].instructions, 2u);
  EXPECT_EQ(slices[2].function, "H");
  EXPECT_EQ(slices[2].calls, 1u);
  EXPECT_EQ(slices[2].startNs, 20u);
  for (size_t i = 1; i < slices.size(); i++) {
    EXPECT_EQ(slices[i].depth, 1u) << i;
    EXPECT_EQ(slices[i].function, i < 3 ? slices[i].function : i % 2 == 1 ? "K" : "G") << i;
  }
}

const std::string kImage = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi";

// A boot of the shipped image with its calls followed.
struct ProfiledBoot {
  std::vector<sim::StackCost> stacks;
  std::map<std::string, uint64_t> instructionsByFunction;
  uint64_t virtualNs;

  explicit ProfiledBoot(const sim::Board& board) {
    sim::ModuleImage image = sim::readModuleImage(kImage);
    sim::Machine machine(board);
    sim::EmulatedModule module(machine, image);
    module.followCalls();
    sim::runBoot(machine);
    stacks = module.callStacks();
    instructionsByFunction = module.instructionsByFunction();
    virtualNs = machine.clock().now();
  }
  // The cost of the stacks whose frames begin with `prefix`.
  uint64_t nsUnder(const std::string& prefix) const {
    uint64_t ns = 0;
    for (const sim::StackCost& stack : stacks) {
      if ((joined(stack.frames) + ";").starts_with(prefix + ";")) {
        ns += stack.ns;
      }
    }
    return ns;
  }
};

class ImageCallStacks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kImage)) {
      GTEST_SKIP() << kImage << " is missing: the peim build has not run";
    }
  }
};

// Every instruction counted goes to one stack, and the digest check of the flash image
// is where nearly all of them go: the SHA-256 compression under the function that
// verifies the image, under PostMemoryInit.
TEST_F(ImageCallStacks, InstructionsByStackAddUpAndTheDigestHoldsMost) {
  ProfiledBoot boot(sim::defaultBoard());
  uint64_t counted = 0;
  for (const auto& [function, instructions] : boot.instructionsByFunction) {
    counted += instructions;
  }
  uint64_t byStack = 0;
  uint64_t digest = 0;
  for (const sim::StackCost& stack : boot.stacks) {
    byStack += stack.instructions;
    if (joined(stack.frames) == "PostMemoryInit;ImageDigestMatches;Sha256Feed;Sha256.cpp:Compress") {
      digest = stack.instructions;
    }
  }
  EXPECT_EQ(byStack, counted);
  EXPECT_GT(digest, counted * 8 / 10);
  // The virtual time inside the module's calls: all of the boot's but the flow's own.
  EXPECT_LE(boot.nsUnder(""), boot.virtualNs);
}

// A battery further below the threshold makes the boot wait longer for it to charge:
// all of the longer wait lands under EarlyPlatformInit, and the 50 ms delays of its
// passes on its call of DelayMicroseconds, a whole number of them.
TEST_F(ImageCallStacks, ChargingWaitLandsOnTheWaitingStack) {
  sim::Board board = sim::loadBoardFile(std::string(PEIBOARD_BOARDS_DIR) + "/low-battery-charging.toml");
  ProfiledBoot shortWait(board);
  sim::applyBoardSetting(board, "battery.mv=3200");
  ProfiledBoot longWait(board);

  EXPECT_GT(longWait.virtualNs, shortWait.virtualNs);
  EXPECT_EQ(longWait.nsUnder("EarlyPlatformInit") - shortWait.nsUnder("EarlyPlatformInit"),
            longWait.virtualNs - shortWait.virtualNs);
  uint64_t pass = shortWait.nsUnder("EarlyPlatformInit;DelayMicroseconds");
  uint64_t passes = longWait.nsUnder("EarlyPlatformInit;DelayMicroseconds");
  EXPECT_GE(pass, 50'000'000u);
  EXPECT_GT(passes, pass);
  EXPECT_EQ(passes % pass, 0u) << passes << " ns of waits of " << pass << " ns";
}

}  // namespace
