#include "BootCommand.h"

#include <chrono>
#include <iostream>
#include <optional>

#include "BoardCheck.h"
#include "ExitStatus.h"
#include "HostStop.h"
#include "ImageCommand.h"
#include "Library.h"
#include "Outputs.h"
#include "debugger/AccessStop.h"
#include "debugger/GdbServer.h"
#include "debugger/RemoteLink.h"
#include "emu/EmulatedModule.h"
#include "emu/GuestDebug.h"
#include "flow/Flow.h"
#include "flow/StopPoint.h"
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
  command->add_option("--gdb", options.gdb,
                      "with --image: serve the GDB remote protocol on 127.0.0.1:PORT (- on standard input and "
                      "output, the report then on stderr); the boot waits for the debugger before the entry runs");
  command
      ->add_option("--stop-at", options.stopAt,
                   "stop the module before the instruction that makes access N of the trace (numbered from 1 as "
                   "peiboard diff numbers them); without --image the boot ends there with the access, the accesses "
                   "before it and the call stack (exit status 0), or under a debugger gets a SIGTRAP there")
      ->check(CLI::PositiveNumber);
  command
      ->add_option("--stop-on", options.stopOn,
                   "stop the module before the first access that meets FILTER (as --filter; repeatable, all must "
                   "match)")
      ->allow_extra_args(false);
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

// What --stop-at or --stop-on asks for, if either is given.
std::optional<sim::StopRequest> stopRequest(const BootOptions& options) {
  if (options.stopAt != 0 && !options.stopOn.empty()) {
    throw CommandError("--stop-at and --stop-on name two places to stop: give one");
  }
  if (options.stopAt == 0 && options.stopOn.empty()) {
    return std::nullopt;
  }
  return sim::StopRequest{options.stopAt, traceFilters(options.stopOn)};
}

// The access a stop is at and the accesses before it, as the trace prints them.
void printStopPoint(std::ostream& out, const sim::StopPoint& point) {
  out << "Stopped before access " << point.access << ":\n  " << sim::formatEntry(point.entry)
      << "\nThe accesses before it:\n";
  for (const sim::TraceEntry& entry : point.before) {
    out << "  " << sim::formatEntry(entry) << '\n';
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
  if (!options.gdb.empty() && options.imageFile.empty()) {
    throw CommandError("--gdb debugs the image on the emulated processor: give it with --image");
  }
  if (options.gdb == kStandardOutput && !reportShown) {
    throw CommandError("--gdb - speaks to the debugger on standard output: no other output can go there");
  }
  std::vector<sim::TraceFilter> filters = traceFilters(options.filters);
  std::optional<sim::StopRequest> stop = stopRequest(options);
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
  // A first boot finds the access to stop at, and shows the debugger the accesses to
  // come. Without a stop, the debugger's boot is the only one.
  std::optional<sim::Trace> reference;
  std::optional<sim::StopPoint> stopPoint;
  std::string stopOption = options.stopAt != 0 ? "--stop-at" : "--stop-on";
  std::optional<sim::InstructionRun> stopRun;
  if (stop) {
    sim::Machine first(board);
    std::optional<sim::EmulatedModule> image;
    if (moduleImage) {
      onImageOption(options.imageFile, [&] { image.emplace(first, *moduleImage); });
    }
    try {
      stopPoint = sim::findStopPoint(first, *stop);
      reference = first.trace();
      reference->keepNames();
    } catch (const sim::StopPointError& error) {
      throw CommandError(stopOption + ": " + error.what());
    }
  }
  if (stop && moduleImage) {
    try {
      stopRun = sim::findInstructionRun(board, *moduleImage, stopPoint->access);
    } catch (const sim::StopPointError& error) {
      throw CommandError(stopOption + ": " + error.what());
    }
  }
  std::optional<sim::RemoteLink> link;
  if (!options.gdb.empty()) {
    try {
      if (options.gdb != kStandardOutput) {
        std::cerr << "peiboard: waiting for the debugger on 127.0.0.1:" << options.gdb << '\n';
      }
      link.emplace(options.gdb);
    } catch (const sim::RemoteLinkError& error) {
      throw CommandError(error.what());
    }
  }
  sim::Machine machine(board);
  std::optional<sim::EmulatedModule> image;
  if (moduleImage) {
    onImageOption(options.imageFile, [&] { image.emplace(machine, *moduleImage); });
    noteMissingLinkMap(*moduleImage);
    // A stop without a debugger prints the guest's calls under way.
    if (profiled || !options.timelineFile.empty() || (stopRun && !link)) {
      image->followCalls();
    }
  }
  std::optional<sim::GdbServer> server;
  std::optional<sim::StopPrinter> printer;
  if (link) {
    server.emplace(*link, machine, *image, reference ? &*reference : nullptr);
  } else if (stopRun) {
    printer.emplace(*image, *stopPoint);
    image->debug().listen(&*printer);
  }
  if (stopRun) {
    image->debug().stopAtRun(stopRun->address, stopRun->run);
  } else if (stopPoint) {
    armHostStop(machine, stopPoint->access);
  }
  std::ostream& report = options.gdb == kStandardOutput ? std::cerr : std::cout;
  sim::BootResult result;
  try {
    result = sim::runBoot(machine);
  } catch (const sim::DebugEnd& end) {
    (printer ? std::cout : std::cerr) << (printer ? "" : "peiboard: ") << end.what() << '\n';
    return 0;
  } catch (const HostStopReached& reached) {
    printStopPoint(std::cout, *stopPoint);
    printCallStack(std::cout, reached);
    return 0;
  }

  result.hostNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  const std::vector<sim::TraceEntry>& entries = machine.trace().entries();
  if (!options.traceFile.empty()) {
    refuseLongTrace(options.traceFile, entries, filters);
  }
  if (!options.timelineFile.empty()) {
    refuseLongTimeline(options.timelineFile,
                       sim::timelineEvents(machine, result, sim::kTimelineEventLimit,
                                           image ? image->guestCalls() : std::vector<sim::GuestCall>{}));
  }
  if (reportShown && options.json) {
    sim::writeJsonReport(report, machine, result);
  } else if (reportShown) {
    sim::printReport(report, machine, result);
    if (options.verbose) {
      report << "\nTrace\n";
      sim::printTrace(report, machine.trace());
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
  if (server) {
    // Once the report is out: a debugger that hears the guest exited may end at once.
    server->bootEnded();
  }
  std::vector<std::string> unused = sim::unusedSettings(board, machine);
  for (const std::string& setting : unused) {
    std::cerr << "peiboard: " << setting << '\n';
  }
  return unused.empty() ? 0 : kBadInput;
}

}  // namespace peiboard
