/*
 * Turns a path or standard input into a string of bounded size, and reports refusals as an
 * InputFileError whose text starts with the input's name. A path is examined through its metadata
 * before it is opened, because merely opening a FIFO can block; standard input has its bound
 * applied during the read.
 */
#include "base/InputFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace sim {

namespace {

std::string tooLarge(const std::string& name, const std::string& size, uintmax_t maximumBytes) {
  return name + ": " + size + " bytes, more than the " + std::to_string(maximumBytes) + " such a file can have";
}

}  // namespace

uintmax_t requireReadableFile(const std::string& path) {
  auto refuse = [&](const std::string& reason) { throw InputFileError(path + ": " + reason); };
  // stat follows symbolic links, so a link is judged by what it points to.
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
    throw InputFileError(tooLarge(path, std::to_string(size), maximumBytes));
  }
  std::ifstream in(path, std::ios::binary);
  std::string content(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    throw InputFileError(path + ": cannot be read");
  }
  return content;
}

std::string readStandardInput(uintmax_t maximumBytes) {
  constexpr const char* kName = "<stdin>";
  // The extra byte tells a full input from an oversized one: with a maximum of 4, four bytes give
  // a count of 4 and pass, while five or more give 5 and are refused.
  std::string content(maximumBytes + 1, '\0');
  std::cin.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A short read sets eofbit and failbit, not badbit, so an input below the bound is no error
  // here.
  if (std::cin.bad()) {
    throw InputFileError(std::string(kName) + ": cannot be read");
  }
  content.resize(static_cast<size_t>(std::cin.gcount()));
  if (content.size() > maximumBytes) {
    throw InputFileError(tooLarge(kName, "over " + std::to_string(maximumBytes), maximumBytes));
  }
  return content;
}

}  // namespace sim
