// make install: the program, the board library, the module image with its link map and
// debug image, and the documents under a prefix, and the installed program finds them
// there and nothing of the tree it was built in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/Command.h"

namespace {

using namespace bench_test;

// cmake --install of the build this test belongs to, into a prefix of the test's own.
std::filesystem::path installed(const std::string& name) {
  std::filesystem::path build = std::filesystem::path(PEIBOARD_TOOL).parent_path().parent_path();
  std::filesystem::path prefix =
      std::filesystem::temp_directory_path() / ("peiboard-install-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(prefix);
  EXPECT_EQ(runCommand("--install " + build.string() + " --prefix " + prefix.string() + " >/dev/null", "cmake").status,
            0);
  return prefix;
}

TEST(InstallCommand, TheInstalledProgramFindsTheInstalledLibraryAndImage) {
  std::filesystem::path prefix = installed("library");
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
  EXPECT_NE(diff.output.find("Report keys that differ\n  board\n    A default\n    B installed-only\n"),
            std::string::npos)
      << diff.output;

  // --version names the module image installed beside the library, with the hash of
  // the image the peim build made, and never the build tree's once installed: without
  // its own image it says so.
  std::filesystem::path image = prefix / "share/peiboard/peiboard.efi";
  std::string built = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi";
  if (std::filesystem::exists(built)) {
    std::string sha256 = runCommand(built, "sha256sum").output.substr(0, 64);
    CommandRun version = runCommand("--version", program);
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.output.find("\nmodule image " + image.string() + "\n  sha256 " + sha256 + "\n"),
              std::string::npos)
        << version.output;
    // Beside the image, the link map and the debug image the peim build made with it.
    for (const char* name : {"peiboard.map", "peiboard.debug.efi"}) {
      std::filesystem::path copy = prefix / "share/peiboard" / name;
      EXPECT_EQ(runCommand(std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/" + name + " " + copy.string(), "cmp").status, 0)
          << copy;
    }
  }
  std::filesystem::remove(image);
  CommandRun version = runCommand("--version", program);
  EXPECT_EQ(version.status, 0) << version.errors;
  EXPECT_NE(version.output.find("\nmodule image not installed (" + image.string() + ": "), std::string::npos)
      << version.output;
  std::filesystem::remove_all(prefix);
}

// The installed program run from its prefix with the source and build trees out of its
// reach (a mount of an empty folder over them, where this machine lets a process have
// mounts of its own; else only another working folder): the image boots with its link
// map, the differential compares the installed image by default and its help names it,
// and a message points to the installed documents.
TEST(InstallCommand, TheInstalledProgramNeedsNothingOfTheTreeItWasBuiltIn) {
  if (!std::filesystem::exists(std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.map")) {
    GTEST_SKIP() << "the peim build has not run";
  }
  std::filesystem::path prefix = installed("alone");
  std::string source = std::filesystem::canonical(PEIBOARD_SOURCE_DIR).string();
  std::string image = (prefix / "share/peiboard/peiboard.efi").string();
  std::string documents = (prefix / "share/doc/peiboard/boards.md").string();
  std::string alone = "cd " + prefix.string() + " && bin/peiboard \"$@\"";
  if (runCommand("-m true", "unshare").status == 0) {
    alone = "mount -t tmpfs none " + source + " && " + alone;
    alone = "unshare -m sh -c '" + alone + "' peiboard";
  } else {
    alone = "sh -c '" + alone + "' peiboard";
  }
  struct Case {
    std::string arguments;
    int status;
    std::string expected;  // in standard output and standard error, together
  };
  const Case cases[] = {
      {"boot --image share/peiboard/peiboard.efi", 0, "Module: image, SHA-256 "},
      {"differential default", 0, "Image " + image + ", SHA-256 "},
      {"differential --help", 0, "--image TEXT=" + image + "\n"},
      {"boot --set pmic.typ=5", 2, "(did you mean 'pmic.type'?) (see " + documents + " or peiboard keys)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    CommandRun run = runCommand(c.arguments, alone);
    EXPECT_EQ(run.status, c.status) << run.errors;
    EXPECT_NE((run.output + run.errors).find(c.expected), std::string::npos) << run.output << run.errors;
    EXPECT_EQ((run.output + run.errors).find(source), std::string::npos) << run.output << run.errors;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(documents));
  std::filesystem::remove_all(prefix);
}

}  // namespace
