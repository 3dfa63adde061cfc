// Runs the peiboard command as a user would, for the tests of its command line.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace bench_test {

struct CommandRun {
  int status;          // the exit status
  std::string output;  // standard output
  std::string errors;  // standard error
};

// The whole content of a file; "" when it cannot be read.
inline std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `program ARGUMENTS` through the shell, with both outputs kept; the program is peiboard
// unless another is named.
inline CommandRun runCommand(const std::string& arguments, const std::string& program = PEIBOARD_TOOL) {
  std::filesystem::path errors =
      std::filesystem::temp_directory_path() / ("peiboard-stderr-" + std::to_string(getpid()));
  std::string command = program + " " + arguments + " 2>" + errors.string();
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
    output.append(buffer, n);
  }
  int status = pclose(pipe.release());
  std::string errorText = contentOf(errors);
  std::filesystem::remove(errors);
  return {WEXITSTATUS(status), output, errorText};
}

}  // namespace bench_test
