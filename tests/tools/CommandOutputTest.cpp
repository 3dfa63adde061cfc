// The outputs of the peiboard command: never one of its inputs, every write and the
// close checked, and no file half-written under its name, even when the run is killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Command.h"
#include "support/TestFolder.h"

namespace {

using bench_test::CommandRun;
using bench_test::contentOf;
using bench_test::runCommand;

constexpr int kWriteFailed = 1;
constexpr int kBadInput = 2;

// The module image the peim build made, with its link map beside it.
bool imageBuilt() { return std::filesystem::exists(std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.map"); }

class CommandOutput : public bench_test::TestFolder {
 protected:
  CommandOutput() : TestFolder("peiboard-output") {}

  // The names in the folder, temporary files included.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
      found.insert(entry.path().string());
    }
    return found;
  }
  // A copy of the module image and its link map, which a failing case may not destroy.
  std::string copyOfImage() const {
    std::filesystem::create_directories(folder_ / "image");
    for (const char* name : {"peiboard.efi", "peiboard.map"}) {
      std::filesystem::copy_file(std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/" + name, folder_ / "image" / name);
    }
    return (folder_ / "image/peiboard.efi").string();
  }
};

// An output that is one of the command's inputs (the board file, its flash.file, the
// image, its link map, a folded trace), by its name, through a symbolic link or as the
// file standard output goes to, is refused naming both, and the input stays as it was.
TEST_F(CommandOutput, AnOutputThatIsAnInputIsRefusedNamingBoth) {
  std::string board = write("board.toml", "[board]\ndescription = \"a board\"\n");
  std::string link = file("link.toml");
  std::filesystem::create_symlink(board, link);
  std::string flash = write("flash.bin", std::string(3 << 20, '\xFF'));
  std::string flashBoard = write("flash.toml", "[flash]\nfile = \"flash.bin\"\n");
  std::string folded = file("folded.jsonl");
  ASSERT_EQ(runCommand("boot --trace-folded " + folded).status, 0);
  std::string report = write("report.txt", "");
  struct Case {
    std::string arguments;
    std::string message;  // the whole line on stderr
  };
  const std::string kNever = ": an output never replaces an input";
  std::vector<Case> cases = {
      {"boot " + board + " --trace " + board, "--trace " + board + " is the board file " + board + kNever},
      {"boot " + board + " --timeline " + link, "--timeline " + link + " is the board file " + board + kNever},
      {"boot " + link + " --trace-folded " + board, "--trace-folded " + board + " is the board file " + link + kNever},
      {"boot " + board + " --html " + link, "--html " + link + " is the board file " + board + kNever},
      {"diff default " + board + " --html " + board, "--html " + board + " is the board file " + board + kNever},
      {"boot " + flashBoard + " --trace " + flash, "--trace " + flash + " is the flash file " + flash + kNever},
      {"boot " + board + " >> " + board, "standard output is the board file " + board + kNever},
      {"sweep " + flashBoard + " >> " + flash, "standard output is the flash file " + flash + kNever},
      {"diff default " + board + " >> " + link, "standard output is the board file " + board + kNever},
      {"trace " + folded + " >> " + folded, "standard output is the folded trace " + folded + kNever},
      {"boot --trace " + report + " >> " + report,
       "standard output and --trace both write to " + report + "; give each its own file"},
  };
  if (imageBuilt()) {
    std::string image = copyOfImage();
    std::string map = file("image/peiboard.map");
    cases.insert(cases.end(),
                 {
                     {"boot --image " + image + " --timeline " + map,
                      "--timeline " + map + " is the image's link map " + map + kNever},
                     {"boot --image " + image + " --profile-time " + image,
                      "--profile-time " + image + " is the image " + image + kNever},
                     {"boot --image " + image + " --profile " + report + " --profile-time " + report,
                      "--profile and --profile-time both write to " + report + "; give each its own file"},
                     {"differential --image " + image + " --stack " + map,
                      "--stack " + map + " is the image's link map " + map + kNever},
                     {"differential --image " + image + " --stack " + image,
                      "--stack " + image + " is the image " + image + kNever},
                     {"image " + image + " >> " + image, "standard output is the file described " + image + kNever},
                 });
  }
  std::set<std::string> before = names();
  std::map<std::string, std::string> contents;
  for (const std::string& name : before) {
    contents[name] = contentOf(name);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("peiboard " + c.arguments);
    CommandRun run = runCommand(c.arguments);
    EXPECT_EQ(run.status, kBadInput);
    EXPECT_EQ(run.errors, "peiboard: " + c.message + "\n");
    EXPECT_EQ(names(), before);
    for (const auto& [name, content] : contents) {
      EXPECT_EQ(contentOf(name), content) << name;
    }
  }
}

// A write or a close that fails ends the command with status 1 and the reason, standard
// output included; an output that cannot be opened is named before anything boots; and
// no output takes its name unless every one was written: the old file stays, and no
// temporary file is left beside it.
TEST_F(CommandOutput, AWriteThatFailsIsAnErrorWithItsReason) {
  const std::string oldTrace = "the old trace\n";
  std::string trace = write("trace.jsonl", oldTrace);
  struct Case {
    std::string arguments;
    std::string message;         // the start of the one line on stderr
    bool beforeTheBoot = false;  // nothing on standard output then
  };
  std::vector<Case> cases = {
      {"boot --trace /dev/full", "/dev/full: cannot be written: No space left on device"},
      // Root may open it, the write fails; anyone else may not open it.
      {"boot --timeline /proc/version", "/proc/version: cannot be written: "},
      {"boot --json > /dev/full", "standard output: cannot be written: No space left on device"},
      {"boards > /dev/full", "standard output: cannot be written: No space left on device"},
      {"boot --trace " + trace + " --trace-folded /dev/full", "/dev/full: cannot be written: No space left on device"},
      {"boot --trace-folded " + file("absent/folded.jsonl"),
       file("absent/folded.jsonl") + ": cannot be written: No such file or directory", true},
      {"boot --timeline " + folder_.string(), folder_.string() + ": cannot be written: Is a directory", true},
      {"boot --html /dev/full", "/dev/full: cannot be written: No space left on device"},
      {"diff --html /dev/full", "/dev/full: cannot be written: No space left on device"},
      {"diff --html " + file("absent/diff.html"),
       file("absent/diff.html") + ": cannot be written: No such file or directory", true},
      {"boot --trace " + trace + " --timeline " + file("absent/timeline.json"),
       file("absent/timeline.json") + ": cannot be written: No such file or directory", true},
  };
  if (imageBuilt()) {
    cases.push_back(
        {"differential --stack /dev/full default", "/dev/full: cannot be written: No space left on device"});
    cases.push_back({"boot --image " + std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi --profile " +
                         file("absent/profile.txt"),
                     file("absent/profile.txt") + ": cannot be written: No such file or directory", true});
  }
  std::set<std::string> before = names();
  for (const Case& c : cases) {
    SCOPED_TRACE("peiboard " + c.arguments);
    CommandRun run = runCommand(c.arguments);
    EXPECT_EQ(run.status, kWriteFailed);
    EXPECT_TRUE(run.errors.starts_with("peiboard: " + c.message)) << run.errors;
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    if (c.beforeTheBoot) {
      EXPECT_EQ(run.output, "");
    }
    EXPECT_EQ(names(), before);
    EXPECT_EQ(contentOf(trace), oldTrace);
  }
  // A standard output the caller closed fails its writes, and the output file opened
  // first, which would take its number, gets none of the report.
  std::string folded = file("folded.jsonl");
  CommandRun closed = runCommand("boot --trace-folded " + folded + " >&-");
  EXPECT_EQ(closed.status, kWriteFailed);
  EXPECT_EQ(closed.errors, "peiboard: standard output: cannot be written: Bad file descriptor\n");
  EXPECT_EQ(contentOf(folded), runCommand("boot --trace-folded -").output);
}

// A run killed while it writes a long timeline leaves the old file under its name; its
// temporary file goes with it on SIGTERM, SIGINT and SIGHUP (nothing can remove it after
// SIGKILL). A run that ends puts the whole timeline there.
TEST_F(CommandOutput, AKilledRunLeavesTheOldFileUnderItsName) {
  const std::string oldTimeline = "the old timeline\n";
  std::string timeline = write("timeline.json", oldTimeline);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    // A battery charging at 5 mV/s: a wait of 10 s of virtual time, a timeline of
    // about 35 MB.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      std::signal(signal, SIG_DFL);
      execl(PEIBOARD_TOOL, "peiboard", "boot", "low-battery-charging", "--set", "battery.charge_mv_per_s=5",
            "--timeline", timeline.c_str(), nullptr);
      _exit(127);
    }
    // Killed once its temporary file holds a megabyte: in the middle of the write.
    std::optional<std::filesystem::path> temporary;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!temporary && std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        std::error_code error;
        if (entry.path().filename().string().starts_with(".timeline.json.") &&
            std::filesystem::file_size(entry.path(), error) > (1u << 20)) {
          temporary = entry.path();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(temporary) << "no temporary file grew beside " << timeline;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(contentOf(timeline), oldTimeline);
    EXPECT_EQ(std::filesystem::exists(*temporary), signal == SIGKILL);
    std::filesystem::remove(*temporary);
  }
  CommandRun run = runCommand("boot --timeline " + timeline);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_TRUE(nlohmann::json::accept(contentOf(timeline)));
  EXPECT_EQ(names(), std::set<std::string>{timeline});
}

}  // namespace
