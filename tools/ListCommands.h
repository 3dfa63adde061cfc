// `peiboard boards` and `peiboard keys`: the two lists, of the boards of the scenario
// library and of the keys a board description may use.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace peiboard {

// `folder` starts as the library folder; the command's argument replaces it.
CLI::App* addBoardsCommand(CLI::App& app, std::string& folder);
// One line per board of the folder: its file name and what it describes.
int runBoardsCommand(const std::string& folder);

CLI::App* addKeysCommand(CLI::App& app);
// One line per key: its name (a prefix ends in ".*") and what it sets.
int runKeysCommand();

}  // namespace peiboard
