// The differential as a user runs it: what goes to standard output and what to a file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/Command.h"

namespace {

using bench_test::CommandRun;
using bench_test::runCommand;

const std::string kImage = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi";

// `--stack -` writes the stack table to standard output and nothing else, the same
// table `--stack FILE` writes, so that it can be piped; the report goes to standard
// error.
TEST(DifferentialCommand, StackToStandardOutputIsTheTableAlone) {
  if (!std::filesystem::exists(kImage)) {
    GTEST_SKIP() << kImage << " is missing: the peim build has not run";
  }
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("peiboard-stack-" + std::to_string(getpid()) + ".txt");
  CommandRun toFile = runCommand("differential default --image " + kImage + " --stack " + file.string());
  CommandRun toOutput = runCommand("differential default --image " + kImage + " --stack -");
  std::ostringstream table;
  table << std::ifstream(file).rdbuf();
  std::filesystem::remove(file);

  ASSERT_EQ(toOutput.status, 0) << toOutput.errors;
  EXPECT_EQ(toOutput.output, table.str());
  // A line "FUNCTION BYTES" for each function the bench called, the entry among them.
  EXPECT_TRUE(std::regex_match(toOutput.output, std::regex("([A-Za-z_][A-Za-z0-9_:.]* [0-9]+\n)+"))) << toOutput.output;
  EXPECT_TRUE(std::regex_search(toOutput.output, std::regex("(^|\n)_ModuleEntryPoint [0-9]+\n"))) << toOutput.output;
  // The report, on standard error, is the one the file's run prints on standard output
  // (but for the host times of the boots).
  auto withoutTimes = [](const std::string& report) {
    return std::regex_replace(report, std::regex(" *[0-9.]+ ms"), " (time)");
  };
  EXPECT_EQ(withoutTimes(toOutput.errors), withoutTimes(toFile.output));
  EXPECT_NE(toOutput.errors.find("\n1 of 1 boards identical both ways\n"), std::string::npos) << toOutput.errors;
}

}  // namespace
