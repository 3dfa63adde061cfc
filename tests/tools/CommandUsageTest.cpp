// What a user reads from the command beside the reports: usage lines, options that do not
// combine, the boards a folder holds, and the Steps table of a boot.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/Command.h"

namespace {

using bench_test::CommandRun;
using bench_test::runCommand;

constexpr int kBadInput = 2;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(CommandUsage, DiffNamesItsTwoBoards) {
  CommandRun help = runCommand("diff --help");
  ASSERT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("diff [OPTIONS] [A] [B]\n"), std::string::npos) << help.output;
  // One board given is compared with itself under other settings.
  CommandRun once = runCommand("diff low-battery-charging --set-b battery.mv=3000");
  EXPECT_EQ(once.status, 1) << once.errors;
  EXPECT_NE(once.output.find("A: low-battery-charging"), std::string::npos) << once.output;
  EXPECT_NE(once.output.find("B: low-battery-charging"), std::string::npos) << once.output;
}

TEST(CommandUsage, JsonAndVerboseDoNotCombine) {
  for (const char* options : {"--json --verbose", "--json -v"}) {
    CommandRun boot = runCommand(std::string("boot ") + options);
    EXPECT_EQ(boot.status, kBadInput) << options;
    EXPECT_EQ(boot.output, "") << options;
    EXPECT_NE(boot.errors.find("--verbose"), std::string::npos) << boot.errors;
    EXPECT_NE(boot.errors.find("--trace"), std::string::npos) << boot.errors;
  }
}

// Each board `peiboard boards` lists is a name `boot` takes: a library board by its name,
// a board of another folder by its path.
TEST(CommandUsage, BoardsListsWhatBootTakes) {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / "peiboard-boards-test";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(std::string(PEIBOARD_BOARDS_DIR) + "/no-pmic.toml", folder / "mine.toml",
                             std::filesystem::copy_options::overwrite_existing);
  struct Case {
    std::string folder;
    std::string first;  // the first name listed
  };
  for (const Case& c : std::vector<Case>{{"", "corrupted-image"},
                                         {PEIBOARD_BOARDS_DIR, "corrupted-image"},
                                         {folder.string(), (folder / "mine.toml").string()}}) {
    CommandRun boards = runCommand("boards " + c.folder);
    ASSERT_EQ(boards.status, 0) << boards.errors;
    std::string first = boards.output.substr(0, boards.output.find(' '));
    EXPECT_EQ(first, c.first) << boards.output;
    EXPECT_EQ(runCommand("boot " + first).status, 0) << first;
  }
  std::filesystem::remove_all(folder);
}

// A library board named and --library too is swept once; after several boards, the total.
TEST(CommandUsage, SweepOfTheLibraryTakesEachBoardOnceAndTotalsThem) {
  CommandRun sweep = runCommand("sweep default --library --kind allocation -j 4");
  ASSERT_EQ(sweep.status, 0) << sweep.errors;
  std::vector<std::string> swept;
  size_t points = 0;
  for (const std::string& line : linesOf(sweep.output)) {
    std::smatch name;
    if (std::regex_match(line, name, std::regex("Sweep of board \"(.*)\""))) {
      swept.push_back(name[1]);
    }
    std::smatch summary;
    if (std::regex_match(line, summary, std::regex("  allocation +([0-9]+) +([0-9]+) +([0-9]+)"))) {
      points += std::stoul(summary[1]);
    }
  }
  size_t library = 0;
  for (const auto& entry : std::filesystem::directory_iterator(PEIBOARD_BOARDS_DIR)) {
    library += entry.path().extension() == ".toml" ? 1 : 0;
  }
  EXPECT_EQ(swept.size(), library);
  EXPECT_EQ(std::count(swept.begin(), swept.end(), "default"), 1);
  EXPECT_NE(sweep.output.find("Total: " + std::to_string(library) + " boards, " + std::to_string(points) +
                              " points, 0 defects\n"),
            std::string::npos)
      << sweep.output.substr(sweep.output.size() - 200);
}

// The Steps and Callbacks tables keep their columns under their headings whatever the
// length of a step's status and note: every time range starts, and every time ends, in
// one column, a status too long for its column puts the times on the next line.
TEST(CommandUsage, StepTablesStayAligned) {
  for (const char* board : {"default", "low-battery-charging", "s3-resume", "pmic-power-event", "engine-absent"}) {
    SCOPED_TRACE(board);
    CommandRun boot = runCommand(std::string("boot ") + board);
    ASSERT_EQ(boot.status, 0) << boot.errors;
    std::vector<std::string> lines = linesOf(boot.output);
    for (const char* table : {"Steps", "Callbacks"}) {
      auto heading =
          std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(table); });
      ASSERT_NE(heading, lines.end());
      if (heading + 1 != lines.end() && *(heading + 1) == "  none") {
        continue;
      }
      size_t startEnd = heading->find("start") + 5;
      size_t timeEnd = heading->find("time") + 4;
      size_t rows = 0;
      for (auto line = heading + 1; line != lines.end() && !line->empty(); ++line) {
        if (line->find(" .. ") == std::string::npos) {
          continue;  // a wait, or a status that pushed its times down
        }
        EXPECT_EQ(line->find(" us .. "), startEnd - 3) << *line << '\n' << *heading;
        EXPECT_EQ(line->size(), timeEnd) << *line << '\n' << *heading;
        EXPECT_TRUE(line->ends_with(" us")) << *line;
        rows++;
      }
      EXPECT_GT(rows, 0u);
    }
  }
}

}  // namespace
