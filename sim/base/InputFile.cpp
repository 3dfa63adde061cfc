#include "base/InputFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

uintmax_t requireReadableFile(const std::string& path) {
  auto refuse = [&](const std::string& reason) { throw InputFileError(path + ": " + reason); };
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    refuse(std::strerror(errno));
  }
  if (S_ISDIR(status.st_mode)) {
    refuse("is a directory, not a file");
  }
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
    refuse("is a device, not a file");
  }
  if (S_ISFIFO(status.st_mode)) {
    refuse("is a FIFO, not a file");
  }
  if (!S_ISREG(status.st_mode)) {
    refuse("is not a regular file");
  }
  if (access(path.c_str(), R_OK) != 0) {
    refuse(std::strerror(errno));
  }
  return static_cast<uintmax_t>(status.st_size);
}

std::string readInputFile(const std::string& path, uintmax_t maximumBytes) {
  uintmax_t size = requireReadableFile(path);
  if (size > maximumBytes) {
    throw InputFileError(path + ": " + std::to_string(size) + " bytes, more than the " + std::to_string(maximumBytes) +
                         " such a file can have");
  }
  std::ifstream in(path, std::ios::binary);
  std::string content(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    throw InputFileError(path + ": cannot be read");
  }
  return content;
}

}  // namespace sim
