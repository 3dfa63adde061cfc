// `peiboard boot --image FILE --profile FILE`: the shipped image's cost by call stack as
// collapsed stacks, a table of the top functions, and a boot that profiling leaves as
// it is.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/Command.h"

namespace {

using bench_test::CommandRun;
using bench_test::runCommand;

const std::string kImage = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi";

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The report without the host time, which differs from run to run.
nlohmann::json withoutHostTime(const std::string& report) {
  nlohmann::json json = nlohmann::json::parse(report);
  json.erase("host_time_ms");
  return json;
}

class ProfileCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kImage)) {
      GTEST_SKIP() << kImage << " is missing: the peim build has not run";
    }
    folder_ = std::filesystem::temp_directory_path() / ("peiboard-profile-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string file(const std::string& name) const { return (folder_ / name).string(); }

  std::filesystem::path folder_;
};

// Each line of both files is a stack of frames joined by ';' (no frame empty or with a
// space), a space and a positive count; each stack once, in order. The instructions
// and the virtual time of one boot give the same stacks where both are counted, and
// the virtual time adds up to at most the boot's. The trace and the report are those
// of the boot without the profile.
TEST_F(ProfileCommand, CollapsedStacksOfABootLeftAsItIs) {
  for (const char* board : {"default", "low-battery-charging"}) {
    SCOPED_TRACE(board);
    std::string boot = std::string("boot ") + board + " --image " + kImage + " --json --trace ";
    CommandRun plain = runCommand(boot + file("plain.jsonl"));
    CommandRun profiled = runCommand(boot + file("profiled.jsonl") + " --profile " + file("instructions.txt") +
                                     " --profile-time " + file("ns.txt") + " --timeline " + file("timeline.json"));
    ASSERT_EQ(plain.status, 0) << plain.errors;
    ASSERT_EQ(profiled.status, 0) << profiled.errors;
    EXPECT_EQ(withoutHostTime(profiled.output), withoutHostTime(plain.output));
    EXPECT_EQ(contentOf(file("profiled.jsonl")), contentOf(file("plain.jsonl")));

    std::regex line("([^; \n]+(;[^; \n]+)*) ([1-9][0-9]*)");
    std::map<std::string, uint64_t> costs[2];
    const char* files[2] = {"instructions.txt", "ns.txt"};
    for (int metric = 0; metric < 2; metric++) {
      std::istringstream text(contentOf(file(files[metric])));
      std::string previous;
      for (std::string row; std::getline(text, row);) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(row, parts, line)) << files[metric] << ": " << row;
        EXPECT_LT(previous, parts[1].str()) << files[metric] << ": " << row;
        previous = parts[1];
        costs[metric][parts[1]] = std::stoull(parts[3]);
      }
      EXPECT_FALSE(costs[metric].empty());
    }
    uint64_t ns = 0;
    for (const auto& [stack, cost] : costs[1]) {
      ns += cost;
    }
    double reportedUs = nlohmann::json::parse(plain.output)["virtual_time_us"];
    EXPECT_LE(ns, static_cast<uint64_t>(reportedUs * 1000 + 0.5));
    EXPECT_GT(ns, static_cast<uint64_t>(reportedUs * 1000 * 0.99));
    // A PEI service is a frame of its own, under the module's function that called it.
    EXPECT_TRUE(costs[0].contains("EarlyPlatformInit;InstallPlatformPolicyPpi;[InstallPpiService]"));
  }
}

// --profile-top N prints a table of the N functions of the most instructions of their
// own on stderr: the SHA-256 compression first, whose instructions are all its own.
TEST_F(ProfileCommand, TopFunctionsOnStandardError) {
  CommandRun run = runCommand("boot --image " + kImage + " --profile-top 3");
  ASSERT_EQ(run.status, 0) << run.errors;
  std::istringstream text(run.errors);
  std::vector<std::string> rows;
  for (std::string row; std::getline(text, row);) {
    rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 4u) << run.errors;
  EXPECT_TRUE(std::regex_match(rows[0], std::regex(" *instructions +inclusive +virtual time +inclusive +function")))
      << rows[0];
  std::smatch first;
  ASSERT_TRUE(std::regex_match(rows[1], first, std::regex(" *([0-9]+) +([0-9]+) +[0-9.]+ us +[0-9.]+ us +(.*)")))
      << rows[1];
  EXPECT_EQ(first[3], "Sha256.cpp:Compress");
  EXPECT_EQ(first[1], first[2]);
}

// The profile follows the image's calls: without --image each profile option is bad
// input, and nothing boots.
TEST_F(ProfileCommand, WithoutAnImageIsBadInput) {
  for (const std::string& option :
       {"--profile " + file("p.txt"), "--profile-time " + file("p.txt"), std::string("--profile-top 5")}) {
    SCOPED_TRACE(option);
    CommandRun run = runCommand("boot " + option);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_NE(run.errors.find("--image"), std::string::npos) << run.errors;
    EXPECT_FALSE(std::filesystem::exists(file("p.txt")));
  }
}

}  // namespace
