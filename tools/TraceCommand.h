// `peiboard trace FOLDED [--filter ...]`: every access of a folded trace file, one per
// line, as `boot --trace` writes them.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace peiboard {

// Adds the subcommand; the function it returns runs it once the command line is parsed
// and returns the exit status.
std::function<int()> addTraceCommand(CLI::App& app, CLI::App*& command);

}  // namespace peiboard
