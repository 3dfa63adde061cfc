#include "ProgressLine.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace peiboard {

namespace {

// The terminal's width, so that the line never wraps (a wrapped line cannot be
// rewritten with a carriage return); 80 when the terminal does not say.
size_t terminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

std::string counted(size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// "45 s", "3 min 20 s", "2 h 5 min": a duration in whole units, as a person reads it.
std::string roughDuration(std::chrono::seconds duration) {
  long long seconds = duration.count();
  if (seconds < 60) {
    return std::to_string(seconds) + " s";
  }
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  }
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

}  // namespace

ProgressLine::ProgressLine(std::string title, std::string unit)
    : title_(std::move(title)), unit_(std::move(unit)), terminal_(isatty(STDERR_FILENO) != 0) {}

ProgressLine::~ProgressLine() {
  if (shown_ != 0) {
    write("");
  }
}

void ProgressLine::update(size_t done, size_t total, size_t defects) {
  if (!terminal_) {
    return;
  }
  std::string line = title_ + ": " + std::to_string(done) + "/" + std::to_string(total) + " " + unit_ + ", " +
                     counted(defects, "defect");
  if (done != 0 && done < total) {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    line +=
        ", about " + roughDuration(std::chrono::ceil<std::chrono::seconds>(elapsed * (total - done) / done)) + " left";
  }
  write(line);
}

void ProgressLine::write(const std::string& line) {
  // The last column stays free: a line that fills the width moves some terminals' cursor
  // to the next line.
  std::string text = line.substr(0, terminalColumns() - 1);
  // Spaces over what is left of a longer line before, then the cursor back to the end
  // of this one.
  size_t blanks = shown_ > text.size() ? shown_ - text.size() : 0;
  std::fprintf(stderr, "\r%s%s", text.c_str(), std::string(blanks, ' ').c_str());
  if (blanks != 0) {
    std::fprintf(stderr, "\r%s", text.c_str());
  }
  std::fflush(stderr);
  shown_ = text.size();
}

}  // namespace peiboard
