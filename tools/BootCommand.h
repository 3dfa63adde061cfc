// `peiboard boot [BOARD]`: boots one board and reports what the firmware did; its
// trace, folded trace and timeline go where the options say (docs/report.md), and so
// does the profile of the shipped image's calls (docs/performance.md).
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace peiboard {

struct BootOptions {
  std::string board;  // a file or a library board's name
  std::vector<std::string> settings;
  bool json = false;
  bool verbose = false;
  std::string traceFile;
  std::string foldedTraceFile;
  std::vector<std::string> filters;
  std::string timelineFile;
  std::string htmlFile;
  std::string imageFile;
  std::string profileFile;      // the image's instructions by call stack
  std::string profileTimeFile;  // its virtual time by call stack
  size_t profileTop = 0;        // functions in the table on stderr
  std::string gdb;              // a port on 127.0.0.1, or "-" for standard input and output
  uint64_t stopAt = 0;
  std::vector<std::string> stopOn;
};

CLI::App* addBootCommand(CLI::App& app, BootOptions& options);

// 0 once the boot reached an outcome, whichever it is, or stopped where --stop-at or
// --stop-on said; 2 when an injected fault was never reached (each named on stderr,
// after the report). Bad input throws before
// anything is written (sim::BoardError, sim::InputFileError, sim::ImageError,
// CommandError); a boot the bench could not finish throws sim::BenchError.
int runBootCommand(const BootOptions& options);

}  // namespace peiboard
