// Every input a fuzz target once failed on, kept in fuzz/regressions/<target>/ and
// replayed through the target's own entry point: it must now end in a defined way.
// In the sim-asan build a sanitizer report fails the run as it did under the fuzzer.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "FuzzTargets.h"
#include "machine/Machine.h"

namespace {

struct Target {
  const char* name;
  void (*replay)(std::span<const uint8_t> input);
};

void replayHobWalkers(std::span<const uint8_t> input) {
  sim::Machine machine(sim::defaultBoard());
  fuzz_targets::hobWalkers(machine, input);
}

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

const Target kTargets[] = {
    {"board_file", fuzz_targets::boardFile},
    {"device_responses", fuzz_targets::deviceResponses},
    {"hob_walkers", replayHobWalkers},
};

std::vector<std::filesystem::path> keptInputs(const char* target) {
  std::vector<std::filesystem::path> files;
  std::filesystem::path folder = std::filesystem::path(PEIBOARD_SOURCE_DIR) / "fuzz" / "regressions" / target;
  if (!std::filesystem::exists(folder)) {
    return files;
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzRegression : public ::testing::TestWithParam<Target> {};

// A kept input ends with a board or a BoardError, a defined boot outcome, or walks
// that stay inside their list: no Finding and no other exception.
TEST_P(FuzzRegression, KeptInputsEndInADefinedWay) {
  for (const std::filesystem::path& file : keptInputs(GetParam().name)) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> input(std::istreambuf_iterator<char>(in), {});
    EXPECT_NO_THROW(GetParam().replay(input));
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegression, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
