// The files a command writes: a path, or "-" for standard output. Two outputs never go
// to the same file, and a trace too long to be read is refused.
#pragma once

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "trace/Trace.h"
#include "trace/TracePrinting.h"

namespace peiboard {

constexpr const char* kStandardOutput = "-";

// Bad input to the command itself (options, outputs): exit status 2.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Refuses two of the outputs (option and path; an empty path is no output) that name
// the same file, standard output included.
void refuseSharedOutputs(const std::vector<std::pair<std::string, std::string>>& outputs);

// One output, open for writing.
class Output {
 public:
  explicit Output(const std::string& path);
  std::ostream& stream() { return path_ == kStandardOutput ? std::cout : file_; }

 private:
  std::string path_;
  std::ofstream file_;
};

// Refuses an expanded trace of more lines than a trace file takes, pointing to the
// ways of making it smaller.
void refuseLongTrace(const std::string& path, const std::vector<sim::TraceEntry>& entries,
                     const std::vector<sim::TraceFilter>& filters);

// The filters of the --filter options.
std::vector<sim::TraceFilter> traceFilters(const std::vector<std::string>& conditions);

}  // namespace peiboard
