#include "DiffCommand.h"

#include <iostream>
#include <optional>

#include "Library.h"
#include "Outputs.h"
#include "base/Text.h"
#include "board/BoardFile.h"
#include "comparison/Diff.h"
#include "machine/Machine.h"

namespace peiboard {

namespace {

constexpr int kDifferent = 1;

// Boots one side ("A" or "B") and keeps what the comparison needs; the machine goes
// before the other side's is built.
sim::BootRecord bootSide(const char* side, const sim::Board& description, const std::string& board,
                         const std::vector<std::string>& settings, const std::vector<sim::TraceFilter>& filters) {
  std::string label = board.empty() ? "the default board" : board;
  for (const std::string& setting : settings) {
    label += " --set " + setting;
  }
  std::optional<sim::BootRecord> record;
  uint64_t accesses = 0;
  try {
    sim::Machine machine(description);
    sim::BootResult result = sim::runBoot(machine);
    // Counted on the folded record before anything is kept: a record holds each access,
    // and a ten-minute wait is tens of millions of them.
    accesses = machine.trace().count([&](const sim::TraceEntry& e) { return sim::meetsEvery(filters, e); });
    if (accesses <= sim::kExpandedTraceLineLimit) {
      record = sim::recordBoot(label, machine, result, filters);
    }
  } catch (const sim::BenchError& error) {
    // Trouble, as diff(1) has it: not a difference between the boots.
    throw sim::BoardError(label + ": the bench stopped: " + error.what());
  }
  if (!record) {
    throw CommandError(std::string(side) + " (" + label + "): " + sim::thousands(accesses) +
                       (filters.empty() ? " accesses" : " accesses that meet the filters") + ", more than the " +
                       sim::thousands(sim::kExpandedTraceLineLimit) +
                       " a diff compares; compare fewer with --filter (space=, addr=, dir=, name=)");
  }
  return std::move(*record);
}

}  // namespace

CLI::App* addDiffCommand(CLI::App& app, DiffOptions& options) {
  CLI::App* command =
      app.add_subcommand("diff", "boot two boards, or one board twice with other settings, and show where they part");
  command
      ->add_option("boards", options.boards,
                   "A and B: board files or library names (the default board if none, A twice if one)")
      ->expected(0, 2);
  command->add_option("--set-a", options.settingsA, "KEY=VALUE: override a key of board A (repeatable)")
      ->allow_extra_args(false);
  command->add_option("--set-b", options.settingsB, "KEY=VALUE: override a key of board B (repeatable)")
      ->allow_extra_args(false);
  command
      ->add_option("--filter", options.filters,
                   "space=NAME, addr=LO..HI, dir=r|w or name=GLOB: compare only the accesses that meet it "
                   "(repeatable, all must match)")
      ->allow_extra_args(false);
  command->add_flag("--json", options.json, "print the comparison as one JSON object");
  return command;
}

int runDiff(const DiffOptions& options) {
  std::string a = options.boards.empty() ? std::string() : options.boards[0];
  std::string b = options.boards.size() < 2 ? a : options.boards[1];
  std::vector<sim::TraceFilter> filters = traceFilters(options.filters);
  sim::Board boardA = loadBoard(a, options.settingsA);
  sim::Board boardB = loadBoard(b, options.settingsB);
  std::vector<CommandFile> inputs = boardInputs(boardA);
  for (CommandFile& input : boardInputs(boardB)) {
    inputs.push_back(std::move(input));
  }
  refuseOutputsOverInputs({}, inputs);
  sim::BootRecord first = bootSide("A", boardA, a, options.settingsA, filters);
  sim::BootRecord second = bootSide("B", boardB, b, options.settingsB, filters);
  sim::BootDiff diff = sim::diffBoots(first, second);
  if (options.json) {
    std::cout << sim::diffJson(diff).dump(2) << '\n';
  } else {
    sim::printDiff(std::cout, diff);
  }
  return diff.identical() ? 0 : kDifferent;
}

}  // namespace peiboard
