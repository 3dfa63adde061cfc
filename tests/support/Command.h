// Runs the peiboard command as a user would, for the tests of its subcommands.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

namespace bench_test {

struct Command {
  int status;          // the exit status
  std::string output;  // standard output; standard error is dropped
};

// `program` with the arguments as a shell reads them; the program is peiboard unless
// another is named.
inline Command runCommand(const std::string& arguments, const std::string& program = PEIBOARD_TOOL) {
  std::string command = program + " " + arguments + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
    output.append(buffer, n);
  }
  int status = pclose(pipe.release());
  return {WEXITSTATUS(status), output};
}

}  // namespace bench_test
