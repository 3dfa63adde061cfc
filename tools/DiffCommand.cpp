#include "DiffCommand.h"

#include <iostream>

#include "Library.h"
#include "Machine.h"
#include "board/BoardFile.h"
#include "report/Diff.h"

namespace peiboard {

namespace {

constexpr int kDifferent = 1;

// Boots one side and keeps what the comparison needs; the machine goes before the
// other side's is built.
sim::BootCapture bootSide(const std::string& board, const std::vector<std::string>& settings) {
  sim::Board description = loadBoard(board, settings);
  std::string label = board.empty() ? "the default board" : board;
  for (const std::string& setting : settings) {
    label += " --set " + setting;
  }
  try {
    sim::Machine machine(description);
    sim::BootResult result = sim::runBoot(machine);
    return sim::captureBoot(label, machine, result);
  } catch (const sim::BenchError& error) {
    // Trouble, as diff(1) has it: not a difference between the boots.
    throw sim::BoardError(label + ": the bench stopped: " + error.what());
  }
}

}  // namespace

CLI::App* addDiffCommand(CLI::App& app, DiffOptions& options) {
  CLI::App* command = app.add_subcommand(
      "diff", "boot two boards, or one board twice with other settings, and show where they part");
  command->add_option("boards", options.boards,
                      "A and B: board files or library names (the default board if none, A twice if one)")
      ->expected(0, 2);
  command->add_option("--set-a", options.settingsA, "KEY=VALUE: override a key of board A (repeatable)")
      ->allow_extra_args(false);
  command->add_option("--set-b", options.settingsB, "KEY=VALUE: override a key of board B (repeatable)")
      ->allow_extra_args(false);
  command->add_flag("--json", options.json, "print the comparison as one JSON object");
  return command;
}

int runDiff(const DiffOptions& options) {
  std::string a = options.boards.empty() ? std::string() : options.boards[0];
  std::string b = options.boards.size() < 2 ? a : options.boards[1];
  sim::BootCapture first = bootSide(a, options.settingsA);
  sim::BootCapture second = bootSide(b, options.settingsB);
  sim::BootDiff diff = sim::diffBoots(first, second);
  if (options.json) {
    std::cout << sim::diffJson(diff).dump(2) << '\n';
  } else {
    sim::printDiff(std::cout, diff);
  }
  return diff.identical() ? 0 : kDifferent;
}

}  // namespace peiboard
