// --stop-at in the emulated run: on every library board, the stop lands before the
// instruction whose access is N (the trace then holds N - 1 accesses, or fewer where
// the instruction makes several), and one step on makes access N, for the first and the last access the image makes,
// one in the middle and one inside a folded "again" run.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "board/BoardFile.h"
#include "debugger/AccessStop.h"
#include "emu/EmulatedModule.h"
#include "emu/GuestDebug.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "trace/TracePrinting.h"

namespace {

const std::string kImage = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi";

// The library's boards, by file name.
std::vector<std::string> libraryBoards() {
  std::vector<std::string> boards;
  for (const auto& file : std::filesystem::directory_iterator(PEIBOARD_BOARDS_DIR)) {
    if (file.path().extension() == ".toml") {
      boards.push_back(file.path().stem().string());
    }
  }
  std::sort(boards.begin(), boards.end());
  return boards;
}

// Access N of a trace: its time, space, direction, address and name (a spin under
// way has not reached its last TSC read yet).
std::string accessLine(const sim::Trace& trace, uint64_t number) {
  sim::Trace::Reader reader(trace.entries());
  uint64_t n = 0;
  while (const sim::TraceEntry* entry = reader.next()) {
    if (++n == number) {
      return std::to_string(entry->timeNs) + " " + sim::spaceName(entry->space) + (entry->write ? " W " : " R ") +
             std::to_string(entry->address) + " " + (entry->name != nullptr ? entry->name : "-");
    }
  }
  return "(no access " + std::to_string(number) + ")";
}

// At the stop: how many accesses the trace holds; then one step on, how many, and the
// line of access N; then the boot ends.
class StepOnce final : public sim::DebugListener {
 public:
  StepOnce(sim::Machine& machine, sim::EmulatedModule& module, uint64_t access)
      : machine_(machine), module_(module), access_(access) {}
  void stopped(sim::DebugStopKind why) override {
    if (why == sim::DebugStopKind::Access) {
      atStop = machine_.trace().accessCount();
      module_.debug().step();
    } else if (why == sim::DebugStopKind::Step && atStop) {
      afterStep = machine_.trace().accessCount();
      line = accessLine(machine_.trace(), access_);
      throw sim::DebugEnd("stepped");
    }
  }
  bool interruptRequested() override { return false; }

  std::optional<uint64_t> atStop, afterStep;
  std::string line;

 private:
  sim::Machine& machine_;
  sim::EmulatedModule& module_;
  uint64_t access_;
};

class AccessStopTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the library's stops run in the sim build: under the sanitizers the four emulated boots of "
                    "each take minutes";
#endif
    if (!std::filesystem::exists(kImage)) {
      GTEST_SKIP() << kImage << " is missing: the peim build has not run";
    }
    image_ = sim::readModuleImage(kImage);
    board_ = sim::loadBoardFile(std::string(PEIBOARD_BOARDS_DIR) + "/" + GetParam() + ".toml");
  }

  // The instruction run of an access the image makes, looking from `access` on in
  // `direction` (+1 or -1) past the bench's own.
  std::pair<uint64_t, sim::InstructionRun> imageAccess(uint64_t access, int direction) {
    for (;; access += direction) {
      try {
        return {access, sim::findInstructionRun(board_, image_, access)};
      } catch (const sim::StopPointError&) {
      }
    }
  }

  sim::ModuleImage image_;
  sim::Board board_;
};

TEST_P(AccessStopTest, StopsBeforeTheInstructionThatMakesTheAccess) {
  sim::Trace reference;
  uint64_t againAccess = 0;
  {
    sim::Machine machine(board_);
    sim::EmulatedModule module(machine, image_);
    sim::runBoot(machine);
    reference = machine.trace();
    reference.keepNames();
    const std::vector<sim::TraceEntry>& entries = reference.entries();
    auto again = std::find_if(entries.begin(), entries.end(), [](const sim::TraceEntry& e) { return isAgain(e); });
    if (again != entries.end()) {
      // The first access of the run's first repetition.
      againAccess = sim::Trace::countStored({entries.begin(), again}) + 1;
    }
  }
  uint64_t accesses = reference.accessCount();
  std::vector<std::pair<uint64_t, sim::InstructionRun>> stops = {imageAccess(1, +1), imageAccess(accesses / 2, +1),
                                                                 imageAccess(accesses, -1)};
  if (againAccess != 0) {
    stops.push_back(imageAccess(againAccess, +1));
  }
  for (const auto& [access, run] : stops) {
    SCOPED_TRACE("access " + std::to_string(access));
    sim::Machine machine(board_);
    sim::EmulatedModule module(machine, image_);
    StepOnce listener(machine, module, access);
    module.debug().listen(&listener);
    module.debug().stopAtRun(run.address, run.run);
    EXPECT_THROW(sim::runBoot(machine), sim::DebugEnd);
    // Stopped before the access, and one instruction on it is made, as the first boot
    // made it. The trace at the stop holds the N - 1 before it, fewer where the
    // instruction makes more than one (a trap's service call and what the service
    // does, a write and the shutdown it starts).
    ASSERT_TRUE(listener.atStop.has_value());
    EXPECT_LT(*listener.atStop, access);
    ASSERT_TRUE(listener.afterStep.has_value());
    EXPECT_GE(*listener.afterStep, access);
    EXPECT_EQ(listener.line, accessLine(reference, access));
  }
}

// Without a debugger the stop prints the guest's calls under way by name, down to the
// flow step's call of the module: here the read of PMC.FUNC_DISABLE in the probe of the
// PMIC under memory init.
TEST(AccessStopPrinting, NamesTheGuestsCallsUnderWay) {
  if (!std::filesystem::exists(kImage)) {
    GTEST_SKIP() << kImage << " is missing: the peim build has not run";
  }
  sim::ModuleImage image = sim::readModuleImage(kImage);
  sim::Board board = sim::loadBoardFile(std::string(PEIBOARD_BOARDS_DIR) + "/default.toml");
  constexpr uint64_t kAccess = 1345;
  sim::StopPoint point = [&] {
    sim::Machine machine(board);
    sim::EmulatedModule module(machine, image);
    return sim::findStopPoint(machine, {kAccess, {}});
  }();
  sim::InstructionRun run = sim::findInstructionRun(board, image, kAccess);
  sim::Machine machine(board);
  sim::EmulatedModule module(machine, image);
  module.followCalls();
  sim::StopPrinter printer(module, point);
  module.debug().listen(&printer);
  module.debug().stopAtRun(run.address, run.run);
  std::string printed;
  try {
    sim::runBoot(machine);
  } catch (const sim::DebugEnd& end) {
    printed = end.what();
  }
  EXPECT_NE(printed.find("The guest's frames:\n"
                         "  #0 0x17C05ABC in MmioRead32+0x4\n"
                         "  #1 0x17C01F6A in I2cEnableController+0x3E\n"
                         "  #2 0x17C02088 in I2cInitialize+0x68\n"
                         "  #3 0x17C021D8 in I2cSendByte+0x18\n"
                         "  #4 0x17C023BD in I2cReadByte+0x1E\n"
                         "  #5 0x17C04419 in ReadPmicByte+0x1D\n"
                         "  #6 0x17C04463 in ReadPmicByteShared+0x19\n"
                         "  #7 0x17C0504D in PmicType6.cpp:Read+0x8\n"
                         "  #8 0x17C04EE4 in PmicType6.cpp:Probe+0x7\n"
                         "  #9 0x17C04739 in GetPmicOps+0x41\n"
                         "  #10 0x17C02F8C in PreMemoryInit+0x204\n"
                         "The accesses before it:\n"),
            std::string::npos)
      << printed;
}

INSTANTIATE_TEST_SUITE_P(Library, AccessStopTest, ::testing::ValuesIn(libraryBoards()), [](const auto& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace
