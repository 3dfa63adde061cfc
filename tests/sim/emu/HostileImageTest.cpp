// Images that try to escape the emulated run, each a copy of the shipped image with
// code of its own entered first: each ends in a named fault of the module (with the
// guest EIP and, where the processor raised one, the exception) or in a hang, within
// seconds, never in a host crash, a hang of the bench or a boot that goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "board/Board.h"
#include "emu/EmulatedModule.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "support/HostileImage.h"

namespace {

using Bytes = std::vector<uint8_t>;

class HostileImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(bench_test::shippedImagePath()) ||
        !std::filesystem::exists(bench_test::shippedMapPath())) {
      GTEST_SKIP() << bench_test::shippedImagePath() << " is missing: the peim build has not run";
    }
    image_ = sim::readModuleImage(bench_test::shippedImagePath());
  }

  sim::ModuleImage hostile(const std::string& name, const Bytes& code) {
    return sim::readModuleImage(bench_test::writeImage(name, bench_test::withCodeEnteredFirst(image_.bytes, code)));
  }

  sim::ModuleImage image_;
};

struct Hostile {
  const char* name;
  Bytes code;
  const char* expected;  // in the fault's message, or in the hang's reason
};

// The return trap, where every call into the module returns to the bench.
constexpr uint8_t kReturnTrap[] = {0x00, 0x00, 0xFF, 0x0F};

TEST_F(HostileImageTest, EachEndsInANamedFaultOrAHangWithinSeconds) {
  const Bytes wrmsrApicBase = bench_test::hiddenInImmediate({0xB9, 0x1B, 0x00, 0x00, 0x00}, {0x0F, 0x30});
  const Bytes rdmsrNowhere = bench_test::hiddenInImmediate({0xB9, 0x78, 0x56, 0x34, 0x12}, {0x0F, 0x32});
  const Hostile cases[] = {
      // jmp $: no call of the bench, no virtual time; the block budget ends it.
      {"jmp-self", {0xEB, 0xFE}, "without advancing virtual time, at EIP 0x"},
      // call +0; pop eax; mov byte [eax], 0x90: a store into the code it runs.
      {"write-own-page", {0xE8, 0, 0, 0, 0, 0x58, 0xC6, 0x00, 0x90}, "wrote to a read-only section of the image"},
      // mov eax, 0xC3C3C3C3; push eax; call esp: code on the stack.
      {"run-stack", {0xB8, 0xC3, 0xC3, 0xC3, 0xC3, 0x50, 0xFF, 0xD4}, "where there is no code of the image (EIP 0x"},
      // Privileged instructions hidden in an immediate, jumped into.
      {"hidden-out", bench_test::hiddenInImmediate({}, {0xE6, 0x80}), ", inside the instruction at 0x"},
      {"hidden-in", bench_test::hiddenInImmediate({}, {0xE4, 0x80}), ", inside the instruction at 0x"},
      {"hidden-wrmsr", wrmsrApicBase, ", inside the instruction at 0x"},
      {"hidden-rdmsr", rdmsrNowhere, ", inside the instruction at 0x"},
      {"hidden-cli", bench_test::hiddenInImmediate({}, {0xFA}), ", inside the instruction at 0x"},
      {"hidden-hlt", bench_test::hiddenInImmediate({}, {0xF4}), ", inside the instruction at 0x"},
      // In plain view: refused when executed.
      {"mov-dr7", {0x0F, 0x23, 0xF8}, "executed mov dr7, eax, a privileged instruction the bench does not perform"},
      {"sysenter", {0x0F, 0x34}, "executed sysenter, a privileged instruction the bench does not perform"},
      {"hlt", {0xF4}, "executed hlt, a privileged instruction the bench does not perform"},
      // push eax; mov eax, the return trap; jmp eax: back to the bench with a word left.
      {"return-trap-midway",
       {0x50, 0xB8, kReturnTrap[0], kReturnTrap[1], kReturnTrap[2], kReturnTrap[3], 0xFF, 0xE0},
       "returned to the bench with ESP 0x"},
      // mov eax, ADDRESS; jmp eax: into the registers' space, into the trap page where no
      // trap is, into the copies of other modules' interfaces.
      {"run-registers", {0xB8, 0x00, 0x00, 0xD0, 0xFE, 0xFF, 0xE0}, "jumped to 0xFED00000, where there is no code"},
      {"run-trap-page",
       {0xB8, 0x00, 0xFF, 0xFF, 0x0F, 0xFF, 0xE0},
       "jumped to 0x0FFFFF00 in the trap page, where no trap is"},
      {"run-interface-copy",
       {0xB8, 0x00, 0x00, 0xFE, 0x0F, 0xFF, 0xE0},
       "jumped to 0x0FFE0000, where there is no code"},
      // sub esp, 0x20000; push eax: a frame far larger than a page meets the guarded
      // region below the stack (ESP was 0x17D0FFB4 at the entry).
      {"skip-the-guard",
       {0x81, 0xEC, 0x00, 0x00, 0x02, 0x00, 0x50},
       "overflowed its stack region of 0x00010000 bytes at 0x17CEFFB0 (4 bytes)"},
      // sub esp, 0x200000; jmp +0: below the image, where no guard can lie, the next
      // block finds ESP out of its region.
      {"leave-the-stack",
       {0x81, 0xEC, 0x00, 0x00, 0x20, 0x00, 0xEB, 0x00},
       "overflowed its stack region of 0x00010000 bytes: ESP 0x17B0FFB4"},
      // The processor's exceptions, by name.
      {"int3", {0xCC}, "raised processor exception 3 (EIP 0x17C0A001, in no function of the image, #BP)"},
      {"divide-by-zero",
       {0x31, 0xC9, 0xF7, 0xF1},
       "raised processor exception 0 (EIP 0x17C0A002, in no function of the image, #DE)"},
      {"ud2", {0x0F, 0x0B}, ", #UD)"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ModuleImage image = hostile(c.name, c.code);
    auto start = std::chrono::steady_clock::now();
    std::string ending;
    try {
      sim::Machine machine(sim::defaultBoard());
      sim::EmulatedModule module(machine, image);
      sim::BootResult result = sim::runBoot(machine);
      ending = std::string(sim::outcomeName(result.outcome)) + " (" + result.detail + ")";
    } catch (const sim::BenchError& error) {
      ending = std::string("bench-error: ") + error.what();
    }
    EXPECT_NE(ending.find(c.expected), std::string::npos) << ending;
    // A fault of the module, or a hang; never a boot that went on.
    EXPECT_TRUE(ending.starts_with("bench-error: bench-error: the module ") || ending.starts_with("hang (")) << ending;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

// The deepest stack use counts a frame the call never writes: sub esp, 0x3000; a jump
// that starts a block there; add esp, 0x3000. From the caller's stack pointer with the
// return address, 0x3004 bytes, though the paint below it is untouched.
TEST_F(HostileImageTest, AFrameLargerThanAPageCountsInTheStackDepth) {
  sim::ModuleImage image =
      hostile("deep-frame", {0x81, 0xEC, 0x00, 0x30, 0x00, 0x00, 0xEB, 0x00, 0x81, 0xC4, 0x00, 0x30, 0x00, 0x00});
  sim::Machine machine(sim::defaultBoard());
  sim::EmulatedModule module(machine, image);
  EXPECT_EQ(sim::runBoot(machine).outcome, sim::Outcome::Handoff);
  uint32_t deepest = 0;
  for (const auto& [function, depth] : module.stackDepths()) {
    deepest = std::max(deepest, depth);
  }
  EXPECT_EQ(deepest, 0x3004u);
}

}  // namespace
