// `peiboard sweep [BOARD...]`: each board booted once per injected fault, and each
// point where the module does not do what it is defined to named (docs/report.md).
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace peiboard {

struct SweepCommandOptions {
  std::vector<std::string> boardFiles;
  bool library = false;
  std::vector<std::string> kinds;
  std::vector<std::string> settings;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  bool firstByteOnly = false;
  bool everyServiceCall = false;
  bool json = false;
};

CLI::App* addSweepCommand(CLI::App& app, SweepCommandOptions& options);

// 0 when the module did what it is defined to at every point of every board, 3 when
// not; bad input (a board, a --set, a kind) throws before anything boots.
int runSweepCommand(const SweepCommandOptions& options);

}  // namespace peiboard
