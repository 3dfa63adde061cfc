#include "BootCommand.h"

#include <chrono>
#include <iostream>
#include <optional>

#include "BoardCheck.h"
#include "ExitStatus.h"
#include "ImageCommand.h"
#include "Library.h"
#include "Outputs.h"
#include "emu/EmulatedModule.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "report/JsonReport.h"
#include "report/Report.h"
#include "trace/TracePrinting.h"

namespace peiboard {

CLI::App* addBootCommand(CLI::App& app, BootOptions& options) {
  CLI::App* command = app.add_subcommand("boot", "boot a board and report what the firmware did");
  command->add_option("board", options.board,
                      "board description (TOML) or the name of a library board (peiboard boards); "
                      "the built-in default board if none");
  command->add_option("--set", options.settings, "KEY=VALUE: override a key of the board (repeatable)")
      ->allow_extra_args(false);
  command->add_flag("--json", options.json, "print the report as one JSON object");
  command->add_flag("--verbose,-v", options.verbose, "add the access trace to the text report");
  command->add_option("--trace", options.traceFile,
                      "write every access and service call in time order as JSON lines (- for standard output)");
  command->add_option("--trace-folded", options.foldedTraceFile,
                      "write the trace as stored, repeated runs folded into \"again\" lines (- for standard output)");
  command
      ->add_option("--filter", options.filters,
                   "space=NAME, addr=LO..HI, dir=r|w, name=GLOB, i2c=BUS:ADDRESS or pci=BUS:DEVICE.FUNCTION: only the "
                   "--trace lines that meet it "
                   "(repeatable, all must match)")
      ->allow_extra_args(false);
  command->add_option("--timeline", options.timelineFile,
                      "write a Chrome trace-event timeline for Perfetto (- for standard output)");
  command->add_option("--image", options.imageFile,
                      "boot this peiboard.efi on the emulated processor (its link map beside it names "
                      "the module's code; without one, addresses print as offsets into the image)");
  return command;
}

int runBootCommand(const BootOptions& options) {
  // "-" puts an output on standard output in place of the report.
  bool reportShown = options.traceFile != kStandardOutput && options.foldedTraceFile != kStandardOutput &&
                     options.timelineFile != kStandardOutput;
  if (!reportShown && (options.json || options.verbose)) {
    throw CommandError(std::string(options.json ? "--json" : "--verbose") +
                       " and an output to standard output (-) cannot share it");
  }
  if (!options.filters.empty() && options.traceFile.empty()) {
    throw CommandError("--filter selects lines of --trace, which is not given");
  }
  std::vector<sim::TraceFilter> filters = traceFilters(options.filters);
  sim::Board board = loadBoard(options.board, options.settings);
  std::vector<CommandFile> inputs = boardInputs(board);
  std::optional<sim::ModuleImage> moduleImage;
  if (!options.imageFile.empty()) {
    moduleImage = readImageOption(options.imageFile);
    inputs.insert(inputs.end(), {{"the image", moduleImage->path}, {"the image's link map", moduleImage->mapPath}});
  }
  Outputs outputs({{"--trace", options.traceFile},
                   {"--trace-folded", options.foldedTraceFile},
                   {"--timeline", options.timelineFile}},
                  inputs);

  auto start = std::chrono::steady_clock::now();
  sim::Machine machine(board);
  std::optional<sim::EmulatedModule> image;
  if (moduleImage) {
    onImageOption(options.imageFile, [&] { image.emplace(machine, *moduleImage); });
    noteMissingLinkMap(*moduleImage);
  }
  sim::BootResult result = sim::runBoot(machine);
  result.hostNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  const std::vector<sim::TraceEntry>& entries = machine.trace().entries();
  if (!options.traceFile.empty()) {
    refuseLongTrace(options.traceFile, entries, filters);
  }
  if (!options.timelineFile.empty()) {
    refuseLongTimeline(options.timelineFile, sim::timelineEvents(machine, result, sim::kTimelineEventLimit));
  }
  if (reportShown && options.json) {
    sim::writeJsonReport(std::cout, machine, result);
  } else if (reportShown) {
    sim::printReport(std::cout, machine, result);
    if (options.verbose) {
      std::cout << "\nTrace\n";
      sim::printTrace(std::cout, machine.trace());
    }
  }
  if (!options.traceFile.empty()) {
    sim::writeExpandedTrace(outputs.stream("--trace"), entries, filters);
  }
  if (!options.foldedTraceFile.empty()) {
    sim::writeFoldedTrace(outputs.stream("--trace-folded"), entries);
  }
  if (!options.timelineFile.empty()) {
    sim::writeTimeline(outputs.stream("--timeline"), machine, result);
  }
  outputs.finish();
  std::vector<std::string> unused = sim::unusedSettings(board, machine);
  for (const std::string& setting : unused) {
    std::cerr << "peiboard: " << setting << '\n';
  }
  return unused.empty() ? 0 : kBadInput;
}

}  // namespace peiboard
