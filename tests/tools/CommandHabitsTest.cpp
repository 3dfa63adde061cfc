// The command's habits: `peiboard help`, a board read from standard input, the progress
// line on a terminal, and the bash completion of tools/peiboard-completion.bash.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/TestFolder.h"

namespace {

using bench_test::CommandRun;
using bench_test::contentOf;
using bench_test::runCommand;

// Every command, as `peiboard help` lists them.
const std::vector<std::string> kCommands = {"boot",         "boards", "keys",  "sweep", "image",
                                            "differential", "diff",   "trace", "help"};

class CommandHabits : public bench_test::TestFolder {
 protected:
  CommandHabits() : TestFolder("peiboard-habits") {}
};

// `peiboard help COMMAND` is the command's --help, and `peiboard help` peiboard's; the
// usage lines name the program "peiboard" however it was started.
TEST_F(CommandHabits, HelpOfACommandIsItsHelpOption) {
  CommandRun overview = runCommand("help");
  EXPECT_EQ(overview.status, 0);
  EXPECT_EQ(overview.output, runCommand("--help").output);
  EXPECT_NE(overview.output.find("\nUsage: peiboard [OPTIONS] SUBCOMMAND\n"), std::string::npos) << overview.output;
  for (const std::string& command : kCommands) {
    SCOPED_TRACE(command);
    EXPECT_NE(overview.output.find("\n  " + command + " "), std::string::npos) << overview.output;
    CommandRun help = runCommand("help " + command);
    EXPECT_EQ(help.status, 0) << help.errors;
    EXPECT_EQ(help.output, runCommand(command + " --help").output);
    EXPECT_NE(help.output.find("\nUsage: peiboard " + command + " [OPTIONS]"), std::string::npos) << help.output;
  }
}

// `-` as the board reads the description from standard input: the boot is the file's,
// messages name "<stdin>:LINE", a relative flash.file is taken from the current folder
// (a file's is taken from the file's folder), and diff's one `-` serves both sides.
TEST_F(CommandHabits, ADashBoardIsReadFromStandardInput) {
  std::string boards = PEIBOARD_BOARDS_DIR;
  std::filesystem::create_directories(file("flash"));
  std::filesystem::create_directories(file("elsewhere"));
  write("flash/flash.bin", std::string(3 << 20, '\xFF'));
  std::string flashBoard = write("flash/board.toml", "[flash]\nfile = \"flash.bin\"\n");
  write("bad.toml", "[board]\ndescription = \"bad\"\n[pmic]\ntype = 9\n");
  std::string inFlash = "cd " + file("flash") + " && " + PEIBOARD_TOOL;
  struct SameRun {
    std::string fromInput;  // run in the flash folder, with the board on standard input
    std::string fromFile;   // the same with the board given by its file or name
    std::string name;       // the file's board name, which the other names "<stdin>"
  };
  const SameRun sameRuns[] = {
      {"boot - --trace - < " + boards + "/low-battery-charging.toml", "boot low-battery-charging --trace -", ""},
      {"boot - --trace - < board.toml", "boot " + flashBoard + " --trace -", ""},
      {"sweep - --kind ppi < " + boards + "/s3-resume.toml", "sweep s3-resume --kind ppi", "\"s3-resume\""},
  };
  for (const SameRun& run : sameRuns) {
    SCOPED_TRACE(run.fromInput);
    CommandRun fromInput = runCommand(run.fromInput, inFlash);
    EXPECT_EQ(fromInput.status, 0) << fromInput.errors;
    EXPECT_EQ(fromInput.errors, "");
    EXPECT_GT(fromInput.output.size(), 100u);
    std::string expected = runCommand(run.fromFile).output;
    if (!run.name.empty()) {
      expected.replace(expected.find(run.name), run.name.size(), "\"<stdin>\"");
    }
    EXPECT_EQ(fromInput.output, expected);
  }
  // Both sides of `diff -` are the description on standard input (a second read would
  // find nothing: the default board, which differs from s3-resume).
  const std::string identical = "The boots are identical: every access and every report key.\n";
  CommandRun both = runCommand("diff - < " + boards + "/s3-resume.toml");
  EXPECT_EQ(both.status, 0) << both.output;
  EXPECT_TRUE(both.output.starts_with("A: - (")) << both.output;
  EXPECT_TRUE(both.output.ends_with(identical)) << both.output;
  CommandRun second = runCommand("diff default - < " + boards + "/default.toml");
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("\nB: - ("), std::string::npos) << second.output;
  EXPECT_TRUE(second.output.ends_with(identical)) << second.output;

  struct Refusal {
    std::string command;
    std::string message;  // the line on stderr
  };
  const Refusal refusals[] = {
      {std::string(PEIBOARD_TOOL) + " boot - < " + file("bad.toml"),
       "peiboard: <stdin>:4: key 'pmic.type': '9' is not one of 1, 5, 6, none\n"},
      {std::string(PEIBOARD_TOOL) + " diff default - < " + file("bad.toml"),
       "peiboard: B: <stdin>:4: key 'pmic.type': '9' is not one of 1, 5, 6, none\n"},
      // The flash file beside the description is not the current folder's.
      {"cd " + file("elsewhere") + " && " + PEIBOARD_TOOL + " boot - < ../flash/board.toml",
       "peiboard: <stdin>:2: key 'flash.file': flash.bin: No such file or directory\n"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.command);
    CommandRun run = runCommand("", refusal.command);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errors, refusal.message);
  }
}

// The progress line of a long command: on a terminal (script(1)'s pseudo-terminal, the
// report going to a file) standard error holds only the line rewritten in place (a
// carriage return before each state: points done of all, defects so far, the time
// left while some are) and then the line cleared; the report is what it is in a pipe,
// and in a pipe nothing at all goes to standard error.
TEST_F(CommandHabits, AProgressLineOnlyOnATerminal) {
  struct Case {
    std::string arguments;
    std::string title;
    std::string unit;
    int total;
    bool sameReport;  // the report has no host times, so both runs print the same
  };
  std::vector<Case> cases = {{"sweep --kind ppi -j 2", "sweep default", "points", 4, true}};
  if (std::filesystem::exists(std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.map")) {
    cases.push_back({"differential default s3-resume", "differential", "boards", 2, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string report = file("report.txt");
    CommandRun terminal = runCommand(
        "-qec '" + std::string(PEIBOARD_TOOL) + " " + c.arguments + " > " + report + "' /dev/null", "script");
    ASSERT_EQ(terminal.status, 0) << terminal.errors;
    std::regex state("^" + c.title + ": ([0-9]+)/" + std::to_string(c.total) + " " + c.unit +
                     ", [0-9]+ defects?(, about [0-9]+ (s|min [0-9]+ s) left)? *$");
    ASSERT_TRUE(terminal.output.starts_with("\r")) << terminal.output;
    std::istringstream pieces(terminal.output.substr(1));
    int done = 0;
    std::string last;
    for (std::string piece; std::getline(pieces, piece, '\r');) {
      std::smatch match;
      if (piece.find_first_not_of(' ') == std::string::npos) {
        continue;
      }
      ASSERT_TRUE(std::regex_match(piece, match, state)) << piece;
      EXPECT_GE(std::stoi(match[1]), done) << piece;
      done = std::stoi(match[1]);
      EXPECT_EQ(match[2].matched, done < c.total) << piece;
      last = piece.substr(0, piece.find_last_not_of(' ') + 1);
    }
    EXPECT_EQ(done, c.total);
    // Cleared: spaces over the last state, the cursor back at the start of the line.
    EXPECT_TRUE(terminal.output.ends_with("\r" + last + "\r" + std::string(last.size(), ' ') + "\r"))
        << terminal.output;
    CommandRun piped = runCommand(c.arguments);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.errors, "");
    std::string written = contentOf(report);
    EXPECT_EQ(written.find('\r'), std::string::npos);
    if (c.sameReport) {
      EXPECT_EQ(written, piped.output);
    }
  }
}

// The bash completion, sourced into bash with the built program on the path and run
// as bash runs it: the words it offers for the words typed so far.
TEST_F(CommandHabits, BashCompletesCommandsOptionsBoardsAndKeys) {
  std::string trace = write("trace.jsonl", "");
  struct Case {
    std::vector<std::string> words;  // the last is the one being completed
    std::string offered;             // one a line
  };
  const Case cases[] = {
      {{"peiboard", "b"}, "boot\nboards\n"},
      {{"peiboard", "help", "di"}, "differential\ndiff\n"},
      {{"peiboard", "boot", "--j"}, "--json\n"},
      {{"peiboard", "diff", "--set-"}, "--set-a\n--set-b\n"},
      // A whole key comes with its "=", the start of a family of keys without.
      {{"peiboard", "boot", "--set", "pmic.ty"}, "pmic.type=\n"},
      {{"peiboard", "diff", "--set-b", "pmic.reg"}, "pmic.registers.\n"},
      {{"peiboard", "boot", "--json", "low-battery-c"}, "low-battery-charging\n"},
      // A number is not a file.
      {{"peiboard", "sweep", "-j", ""}, ""},
      {{"peiboard", "differential", "--jobs", ""}, ""},
      {{"peiboard", "boot", "--trace", file("tr")}, trace + "\n"},
  };
  std::string program = std::filesystem::path(PEIBOARD_TOOL).parent_path().string();
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& word : c.words) {
      words += " '" + word + "'";
    }
    SCOPED_TRACE(words);
    write("complete.sh", "source " + std::string(PEIBOARD_SOURCE_DIR) + "/tools/peiboard-completion.bash\n" +
                             "complete -p peiboard\nPATH=" + program + ":$PATH\nCOMP_WORDS=(" + words +
                             ")\nCOMP_CWORD=" + std::to_string(c.words.size() - 1) +
                             "\n_peiboard\nprintf '%s\\n' \"${COMPREPLY[@]}\" | grep .\n");
    CommandRun run = runCommand("-c 'cd " + folder_.string() + " && bash complete.sh'", "bash");
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.output, "complete -F _peiboard peiboard\n" + c.offered);
  }
}

}  // namespace
