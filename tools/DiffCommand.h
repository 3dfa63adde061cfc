// `peiboard diff`: two boots compared (docs/report.md).
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace peiboard {

struct DiffOptions {
  std::string boardA;  // empty: the default board
  std::string boardB;  // empty: board A again
  std::vector<std::string> settingsA, settingsB;
  std::vector<std::string> filters;  // --filter: only the accesses that meet each are compared
  bool json = false;
  std::string htmlFile;  // --html: both boots side by side as one page
};

CLI::App* addDiffCommand(CLI::App& app, DiffOptions& options);

// 0 when the boots are identical, 1 when they differ (as diff(1)); 2, with no verdict,
// when a side's injected fault was never reached; bad input, and a boot the bench could
// not finish, throw sim::BoardError naming the side; a side of more accesses than a
// diff compares throws CommandError.
int runDiff(const DiffOptions& options);

}  // namespace peiboard
