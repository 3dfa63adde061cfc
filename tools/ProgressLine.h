// The progress of a long command (a sweep, a differential) on standard error: one line
// rewritten in place with the points done, the defects so far and the time left, cleared
// when the command goes on to print. Only on a terminal: in a pipe or a file nothing is
// written, so that what a script or a log keeps stays as it was.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace peiboard {

class ProgressLine {
 public:
  // `title` starts the line ("sweep default"); `unit` counts the points ("points").
  ProgressLine(std::string title, std::string unit);
  // Takes the line off the terminal, so that what is printed next starts a clean line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows `done` of `total` points with `defects` found so far, and the time the rest
  // should take at the pace so far.
  void update(size_t done, size_t total, size_t defects);

 private:
  void write(const std::string& line);

  std::string title_;
  std::string unit_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  size_t shown_ = 0;  // the characters of the line on the terminal now
};

}  // namespace peiboard
