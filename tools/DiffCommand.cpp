#include "DiffCommand.h"

#include <iostream>
#include <optional>

#include "BoardCheck.h"
#include "ExitStatus.h"
#include "Library.h"
#include "Outputs.h"
#include "base/Text.h"
#include "board/BoardFile.h"
#include "comparison/Diff.h"
#include "comparison/DiffPage.h"
#include "machine/Machine.h"
#include "report/HtmlReport.h"

namespace peiboard {

namespace {

constexpr int kDifferent = 1;

// One side of the comparison: "A" or "B", its board argument and the settings its own
// option (--set-a, --set-b) gave.
struct Side {
  const char* name;
  std::string board;
  const std::vector<std::string>& settings;
  const char* option;
};

// The side's board, checked as boot checks one; a message about it names the side.
sim::Board loadSide(const Side& side) {
  try {
    return loadBoard(side.board, side.settings, side.option);
  } catch (const sim::BoardError& error) {
    throw sim::BoardError(std::string(side.name) + ": " + error.what());
  }
}

// Boots one side and keeps what the comparison needs; the machine goes before the other
// side's is built. The injected faults the boot never reached go to `unused`, each
// naming the side, as boot reports them. With `page`, what the HTML page draws of the
// boot goes there.
sim::BootRecord bootSide(const Side& side, const sim::Board& description, const std::vector<sim::TraceFilter>& filters,
                         std::vector<std::string>& unused, nlohmann::json* page) {
  std::string label = side.board.empty() ? "the default board" : side.board;
  for (const std::string& setting : side.settings) {
    label += std::string(" ") + side.option + " " + setting;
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
    if (page != nullptr) {
      *page = sim::htmlBootData(machine, result);
    }
    for (const std::string& setting : sim::unusedSettings(description, machine)) {
      unused.push_back(std::string(side.name) + ": " + setting);
    }
  } catch (const sim::BenchError& error) {
    // Trouble, as diff(1) has it: not a difference between the boots.
    throw sim::BoardError(std::string(side.name) + " (" + label + "): the bench stopped: " + error.what());
  }
  if (!record) {
    throw CommandError(std::string(side.name) + " (" + label + "): " + sim::thousands(accesses) +
                       (filters.empty() ? " accesses" : " accesses that meet the filters") + ", more than the " +
                       sim::thousands(sim::kExpandedTraceLineLimit) +
                       " a diff compares; compare fewer with --filter (space=, addr=, dir=, name=, i2c=, pci=)");
  }
  return std::move(*record);
}

}  // namespace

CLI::App* addDiffCommand(CLI::App& app, DiffOptions& options) {
  CLI::App* command =
      app.add_subcommand("diff", "boot two boards, or one board twice with other settings, and show where they part");
  command->add_option("A", options.boardA,
                      "board file, library name, or - for one read from standard input (a relative flash.file "
                      "then from the current folder); the default board if none");
  command->add_option("B", options.boardB, "board file, library name, or -; A again if none");
  command->add_option("--set-a", options.settingsA, "KEY=VALUE: override a key of board A (repeatable)")
      ->allow_extra_args(false);
  command->add_option("--set-b", options.settingsB, "KEY=VALUE: override a key of board B (repeatable)")
      ->allow_extra_args(false);
  command
      ->add_option(
          "--filter", options.filters,
          "space=NAME, addr=LO..HI, dir=r|w, name=GLOB, i2c=BUS:ADDRESS or pci=BUS:DEVICE.FUNCTION: compare only the "
          "accesses that meet it "
          "(repeatable, all must match)")
      ->allow_extra_args(false);
  command->add_flag("--json", options.json, "print the comparison as one JSON object");
  command->add_option("--html", options.htmlFile,
                      "write both boots side by side as one self-contained HTML page, the first difference marked "
                      "(- for standard output)");
  return command;
}

int runDiff(const DiffOptions& options) {
  refuseSecondStandardInputBoard({options.boardA, options.boardB});
  std::string a = options.boardA;
  std::string b = options.boardB.empty() ? a : options.boardB;
  std::vector<sim::TraceFilter> filters = traceFilters(options.filters);
  const Side sideA{"A", a, options.settingsA, "--set-a"};
  const Side sideB{"B", b, options.settingsB, "--set-b"};
  sim::Board boardA = loadSide(sideA);
  sim::Board boardB = loadSide(sideB);
  std::vector<CommandFile> inputs = boardInputs(boardA);
  for (CommandFile& input : boardInputs(boardB)) {
    inputs.push_back(std::move(input));
  }
  // "-" puts the page on standard output in place of the comparison.
  bool comparisonShown = options.htmlFile != kStandardOutput;
  if (!comparisonShown && options.json) {
    throw CommandError("--json and an output to standard output (-) cannot share it");
  }
  Outputs outputs({{"--html", options.htmlFile}}, inputs);
  std::vector<std::string> unused;
  nlohmann::json pageA, pageB;
  bool page = !options.htmlFile.empty();
  sim::BootRecord first = bootSide(sideA, boardA, filters, unused, page ? &pageA : nullptr);
  sim::BootRecord second = bootSide(sideB, boardB, filters, unused, page ? &pageB : nullptr);
  // A fault the boot never reached compares a boot other than the one asked for: no
  // verdict, the settings instead.
  if (!unused.empty()) {
    for (const std::string& setting : unused) {
      std::cerr << "peiboard: " << setting << '\n';
    }
    return kBadInput;
  }
  sim::BootDiff diff = sim::diffBoots(first, second);
  if (comparisonShown && options.json) {
    std::cout << sim::diffJson(diff).dump(2) << '\n';
  } else if (comparisonShown) {
    sim::printDiff(std::cout, diff);
  }
  if (page) {
    sim::writeDiffPage(outputs.stream("--html"), diff, pageA, pageB);
  }
  outputs.finish();
  return diff.identical() ? 0 : kDifferent;
}

}  // namespace peiboard
