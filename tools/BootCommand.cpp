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
#include "report/HtmlReport.h"
#include "report/JsonReport.h"
#include "report/Report.h"
#include "trace/TracePrinting.h"

namespace peiboard {

CLI::App* addBootCommand(CLI::App& app, BootOptions& options) {
  CLI::App* command = app.add_subcommand("boot", "boot a board and report what the firmware did");
  command->add_option("board", options.board,
                      "board description (TOML), the name of a library board (peiboard boards), or - to read "
                      "the description from standard input (a relative flash.file then from the current folder); "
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
  command->add_option("--html", options.htmlFile,
                      "write the boot as one self-contained HTML page to look at (- for standard output)");
  command->add_option("--image", options.imageFile,
                      "boot this peiboard.efi on the emulated processor (its link map beside it names "
                      "the module's code; without one, addresses print as offsets into the image)");
  command->add_option("--profile", options.profileFile,
                      "with --image: write the image's instructions by call stack as collapsed stacks, the text "
                      "flame-graph tools read (- for standard output)");
  command->add_option("--profile-time", options.profileTimeFile,
                      "with --image: write the image's virtual time by call stack, in nanoseconds, as collapsed "
                      "stacks (- for standard output)");
  command->add_option("--profile-top", options.profileTop,
                      "with --image: print on stderr the N functions of the image that executed the most "
                      "instructions themselves, with their instructions and virtual time, inclusive and exclusive");
  return command;
}

namespace {

void writeProfile(Outputs& outputs, const BootOptions& options, const std::vector<sim::StackCost>& stacks) {
  if (!options.profileFile.empty()) {
    sim::writeCollapsedStacks(outputs.stream("--profile"), stacks, false);
  }
  if (!options.profileTimeFile.empty()) {
    sim::writeCollapsedStacks(outputs.stream("--profile-time"), stacks, true);
  }
  if (options.profileTop != 0) {
    sim::writeTopFunctions(std::cerr, stacks, options.profileTop);
  }
}

}  // namespace

int runBootCommand(const BootOptions& options) {
  // "-" puts an output on standard output in place of the report.
  bool reportShown = options.traceFile != kStandardOutput && options.foldedTraceFile != kStandardOutput &&
                     options.timelineFile != kStandardOutput && options.htmlFile != kStandardOutput &&
                     options.profileFile != kStandardOutput && options.profileTimeFile != kStandardOutput;
  if (!reportShown && (options.json || options.verbose)) {
    throw CommandError(std::string(options.json ? "--json" : "--verbose") +
                       " and an output to standard output (-) cannot share it");
  }
  if (options.json && options.verbose) {
    throw CommandError("--verbose adds the trace to the text report, not to --json; write the trace with --trace");
  }
  if (!options.filters.empty() && options.traceFile.empty()) {
    throw CommandError("--filter selects lines of --trace, which is not given");
  }
  bool profiled = !options.profileFile.empty() || !options.profileTimeFile.empty() || options.profileTop != 0;
  if (profiled && options.imageFile.empty()) {
    throw CommandError(
        "--profile, --profile-time and --profile-top follow the calls of the shipped image, which "
        "--image gives");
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
                   {"--timeline", options.timelineFile},
                   {"--html", options.htmlFile},
                   {"--profile", options.profileFile},
                   {"--profile-time", options.profileTimeFile}},
                  inputs);

  auto start = std::chrono::steady_clock::now();
  sim::Machine machine(board);
  std::optional<sim::EmulatedModule> image;
  if (moduleImage) {
    onImageOption(options.imageFile, [&] { image.emplace(machine, *moduleImage); });
    noteMissingLinkMap(*moduleImage);
    if (profiled || !options.timelineFile.empty()) {
      image->followCalls();
    }
  }
  sim::BootResult result = sim::runBoot(machine);
  result.hostNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  const std::vector<sim::TraceEntry>& entries = machine.trace().entries();
  if (!options.traceFile.empty()) {
    refuseLongTrace(options.traceFile, entries, filters);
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
    sim::writeTimeline(outputs.stream("--timeline"), machine, result,
                       image ? image->guestCalls() : std::vector<sim::GuestCall>{});
  }
  if (profiled) {
    writeProfile(outputs, options, image->callStacks());
  }
  if (!options.htmlFile.empty()) {
    sim::writeHtmlReport(outputs.stream("--html"), machine, result);
  }
  outputs.finish();
  std::vector<std::string> unused = sim::unusedSettings(board, machine);
  for (const std::string& setting : unused) {
    std::cerr << "peiboard: " << setting << '\n';
  }
  return unused.empty() ? 0 : kBadInput;
}

}  // namespace peiboard
