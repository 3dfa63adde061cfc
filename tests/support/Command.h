// The peiboard command run as a user runs it: its exit status and standard output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

namespace bench_test {

struct Command {
  int status;
  std::string output;
};

inline Command runTool(const std::string& arguments) {
  std::string command = std::string(PEIBOARD_TOOL) + " " + arguments + " 2>/dev/null";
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
