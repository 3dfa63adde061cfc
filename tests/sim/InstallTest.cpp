// make install: the program and the board library under a prefix, and the installed
// program finds the installed library.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/Command.h"

namespace {

using namespace bench_test;

TEST(InstallCommand, TheInstalledProgramFindsTheInstalledLibrary) {
  std::filesystem::path build = std::filesystem::path(PEIBOARD_TOOL).parent_path().parent_path();
  std::filesystem::path prefix =
      std::filesystem::temp_directory_path() / ("peiboard-install-" + std::to_string(getpid()));
  ASSERT_EQ(runCommand("--install " + build.string() + " --prefix " + prefix.string() + " >/dev/null", "cmake").status,
            0);
  std::string program = (prefix / "bin/peiboard").string();
  std::filesystem::path library = prefix / "share/peiboard/boards";

  // Every board of the library, by the name `peiboard boards` gives it.
  std::set<std::string> boards, listed;
  for (const auto& entry : std::filesystem::directory_iterator(PEIBOARD_BOARDS_DIR)) {
    boards.insert(entry.path().stem().string());
    EXPECT_TRUE(std::filesystem::is_regular_file(library / entry.path().filename())) << entry.path();
  }
  // A board only the installed library has: the installed program lists it and boots
  // it by name, so it reads that library and not the source tree's.
  std::ofstream(library / "installed-only.toml") << "[board]\ndescription = \"only in the installed library\"\n";
  boards.insert("installed-only");
  CommandRun list = runCommand("boards", program);
  ASSERT_EQ(list.status, 0);
  std::istringstream lines(list.output);
  for (std::string line; std::getline(lines, line);) {
    listed.insert(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(listed, boards);
  EXPECT_NE(list.output.find("only in the installed library"), std::string::npos) << list.output;
  // The same board under another name: only the name differs.
  CommandRun diff = runCommand("diff default installed-only", program);
  EXPECT_EQ(diff.status, 1);
  EXPECT_NE(diff.output.find("Report keys that differ\n  board\n    A default\n    B installed-only\n"), std::string::npos)
      << diff.output;
  std::filesystem::remove_all(prefix);
}

}  // namespace
