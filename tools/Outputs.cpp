#include "Outputs.h"

#include <cstring>
#include <filesystem>

#include "base/Text.h"

namespace peiboard {

namespace {

// The file a path names, whether or not it exists yet.
std::filesystem::path fileOf(const std::string& path) {
  std::error_code error;
  std::filesystem::path file = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
  return error ? std::filesystem::path(path) : file;
}

}  // namespace

void refuseSharedOutputs(const std::vector<std::pair<std::string, std::string>>& outputs) {
  for (size_t i = 0; i < outputs.size(); i++) {
    for (size_t j = i + 1; j < outputs.size(); j++) {
      const auto& [first, firstPath] = outputs[i];
      const auto& [second, secondPath] = outputs[j];
      if (firstPath.empty() || secondPath.empty()) {
        continue;
      }
      bool bothStandard = firstPath == kStandardOutput && secondPath == kStandardOutput;
      bool sameFile =
          firstPath != kStandardOutput && secondPath != kStandardOutput && fileOf(firstPath) == fileOf(secondPath);
      if (bothStandard || sameFile) {
        throw CommandError(first + " and " + second + " both write to " +
                           (bothStandard ? std::string("standard output") : firstPath) + "; give each its own file");
      }
    }
  }
}

Output::Output(const std::string& path) : path_(path) {
  if (path_ != kStandardOutput) {
    file_.open(path_);
    if (!file_) {
      throw CommandError(path_ + ": cannot be written: " + std::strerror(errno));
    }
  }
}

void refuseLongTrace(const std::string& path, const std::vector<sim::TraceEntry>& entries,
                     const std::vector<sim::TraceFilter>& filters) {
  uint64_t lines = sim::expandedTraceLines(entries, filters);
  if (lines > sim::kExpandedTraceLineLimit) {
    throw CommandError((path == kStandardOutput ? std::string("the trace") : path) + ": " + sim::thousands(lines) +
                       " lines, more than the " + sim::thousands(sim::kExpandedTraceLineLimit) +
                       " a trace is written with; select lines with --filter (space=, addr=, dir=, name=) or " +
                       "write the folded trace with --trace-folded");
  }
}

std::vector<sim::TraceFilter> traceFilters(const std::vector<std::string>& conditions) {
  std::vector<sim::TraceFilter> filters;
  filters.reserve(conditions.size());
  for (const std::string& condition : conditions) {
    filters.emplace_back(condition);
  }
  return filters;
}

}  // namespace peiboard
