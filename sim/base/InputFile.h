// Files the command reads (a board, a flash image, an image to describe, a trace): only
// a regular file that can be read, so that a directory, a device such as /dev/zero or a
// FIFO is refused with its reason instead of read without end.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sim {

// "PATH: reason".
class InputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws InputFileError unless path names a regular file this process can read; returns
// its size.
uintmax_t requireReadableFile(const std::string& path);

// The whole content of a file of at most maximumBytes bytes.
std::string readInputFile(const std::string& path, uintmax_t maximumBytes);

// All of standard input, named "<stdin>" in messages, when it is at most maximumBytes
// bytes (a pipe has no size to check first: reading stops one byte past the bound).
std::string readStandardInput(uintmax_t maximumBytes);

}  // namespace sim
