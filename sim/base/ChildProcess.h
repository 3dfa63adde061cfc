// What a forked child of the sweep or the differential does last: hands its result to
// the parent through a pipe and ends without running the parent's exit handlers.
#pragma once

#include <unistd.h>

#include <string_view>

namespace sim {

// Writes all of the text to the pipe and ends the child: status 0, or 3 when the pipe
// would not take it.
[[noreturn]] inline void sendResultAndExit(int fd, std::string_view text) {
  for (size_t written = 0; written < text.size();) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n <= 0) {
      _exit(3);
    }
    written += static_cast<size_t>(n);
  }
  _exit(0);
}

}  // namespace sim
