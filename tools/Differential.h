// peiboard differential: each board booted with the host build and with the shipped
// image, compared.
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

struct DifferentialCommand {
  CLI::App* command;
  std::string imageFile;  // the installed image, or the peim build's
  std::vector<std::string> boardFiles;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  std::string stackFile;
  std::string coverageFile;
  std::string debugImageFile;  // for line coverage; beside the image by default
  std::vector<std::string> kinds;
};

DifferentialCommand addDifferentialCommand(CLI::App& app);
// 0 when every board is identical both ways, 3 when one differs, 2 on bad input.
int runDifferentialCommand(const DifferentialCommand& options);
