/*
 * Runs one boot from parsed options to exit status: it refuses options that clash, loads the board
 * and the image, opens the outputs, boots, and writes the report and the files asked for. A stop
 * request costs boots ahead of the real one: planStop finds the access, and with an image the
 * instruction that makes it, and its StopPlan arms the last machine. A boot that stops early
 * leaves runBoot by an exception and skips the report and the output files. The refusals come
 * first because later code relies on them when it dereferences the image.
 */
#include "BootCommand.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <utility>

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

// CLI11 keeps references to the fields of `options` and fills them while it parses, so the struct
// must outlive the parse. A field left at its default reads as "not given" later on.
CLI::App* addBootCommand(CLI::App& app, BootOptions& options) {
  CLI::App* command = app.add_subcommand("boot", "boot a board and report what the firmware did");
  command->add_option("board", options.board,
                      "board description (TOML), the name of a library board (peiboard boards), or - to read "
                      "the description from standard input (a relative flash.file then from the current folder); "
                      "the built-in default board if none");
  // A CLI11 option bound to a vector otherwise takes the words after it too, so in `--set
  // KEY=VALUE BOARD` the board would be read as a second setting. One value per --set keeps the
  // positional apart; --filter and --stop-on need the same.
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
  // 0 in stopAt means that no stop was asked for, so the check refuses `--stop-at 0` while parsing
  // instead of letting it pass as an option left out.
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

// One set of call stacks feeds up to three outputs; the last argument of writeCollapsedStacks
// picks instructions (false) or virtual time (true). The names given to stream() are those
// runBootCommand registers with Outputs.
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
  // One half carries the request: `--stop-at 7` gives 7 beside the filters of an empty list,
  // `--stop-on dir=w` gives 0 beside its filter.
  return sim::StopRequest{options.stopAt, traceFilters(options.stopOn)};
}

// The access a stop is at and the accesses before it, as the trace prints them.
void printStopPoint(std::ostream& out, const sim::StopPoint& point) {
  out << "Stopped before access " << point.access << ":\n  " << sim::formatEntry(point.entry) << '\n'
      << sim::accessesBefore(point);
}

// "-" puts an output on standard output in place of the report.
bool reportShown(const BootOptions& options) {
  // `--gdb -` is not tested here although it takes standard output: it moves the report to stderr
  // in writeBootOutputs instead of dropping it.
  return options.traceFile != kStandardOutput && options.foldedTraceFile != kStandardOutput &&
         options.timelineFile != kStandardOutput && options.htmlFile != kStandardOutput &&
         options.profileFile != kStandardOutput && options.profileTimeFile != kStandardOutput;
}

bool profiled(const BootOptions& options) {
  return !options.profileFile.empty() || !options.profileTimeFile.empty() || options.profileTop != 0;
}

// Options that do not go together, or need another, before anything is read.
void refuseOptionsThatDoNotCombine(const BootOptions& options) {
  if (!reportShown(options) && (options.json || options.verbose)) {
    throw CommandError(std::string(options.json ? "--json" : "--verbose") +
                       " and an output to standard output (-) cannot share it");
  }
  if (options.json && options.verbose) {
    throw CommandError("--verbose adds the trace to the text report, not to --json; write the trace with --trace");
  }
  if (!options.filters.empty() && options.traceFile.empty()) {
    throw CommandError("--filter selects lines of --trace, which is not given");
  }
  // This refusal and the next let later code use the image untested: writeBootOutputs for the call
  // stacks, runBootCommand for the debugger server.
  if (profiled(options) && options.imageFile.empty()) {
    throw CommandError(
        "--profile, --profile-time and --profile-top follow the calls of the shipped image, which "
        "--image gives");
  }
  if (!options.gdb.empty() && options.imageFile.empty()) {
    throw CommandError("--gdb debugs the image on the emulated processor: give it with --image");
  }
  // The report itself gives way to stderr, so this refuses just the other outputs, whose text
  // would break into the protocol's bytes.
  if (options.gdb == kStandardOutput && !reportShown(options)) {
    throw CommandError("--gdb - speaks to the debugger on standard output: no other output can go there");
  }
}

// Where a stop asked with --stop-at or --stop-on falls, found by the boots before the
// one that stops.
struct StopPlan {
  std::optional<sim::StopPoint> point;     // the access, and the accesses before it
  std::optional<sim::Trace> reference;     // the first boot's, for the debugger's monitor commands
  std::optional<sim::InstructionRun> run;  // with --image: the run of the instruction that makes it
};

// A first boot finds the access to stop at, and with the image further boots the
// instruction that makes it. Without a stop, no boot.
StopPlan planStop(const BootOptions& options, const std::optional<sim::StopRequest>& stop, const sim::Board& board,
                  const std::optional<sim::ModuleImage>& moduleImage) {
  StopPlan plan;
  if (!stop) {
    return plan;
  }
  std::string option = options.stopAt != 0 ? "--stop-at" : "--stop-on";
  try {
    {
      // The block ends this machine, and the image loaded into it, before findInstructionRun boots
      // again from the same board. The image is declared second so that it is destroyed first.
      sim::Machine first(board);
      std::optional<sim::EmulatedModule> image;
      if (moduleImage) {
        onImageOption(options.imageFile, [&] { image.emplace(first, *moduleImage); });
      }
      plan.point = sim::findStopPoint(first, *stop);
      // A copy, because the debugger server gets this trace for the last boot, when `first` is
      // gone. keepNames is called while that machine still exists, so it belongs inside the block.
      plan.reference = first.trace();
      plan.reference->keepNames();
    }
    // With an image the stop falls on an instruction, so the access number becomes an address and
    // the run of that instruction to stop at. Without one, armHostStop works from the access
    // number.
    if (moduleImage) {
      plan.run = sim::findInstructionRun(board, *moduleImage, plan.point->access);
    }
  } catch (const sim::StopPointError& error) {
    throw CommandError(option + ": " + error.what());
  }
  return plan;
}

// The connection to the debugger --gdb names, once it has connected.
std::optional<sim::RemoteLink> connectDebugger(const BootOptions& options) {
  if (options.gdb.empty()) {
    return std::nullopt;
  }
  try {
    // Said before the link is built, since building it waits for the debugger. With `-` there is
    // no port to name.
    if (options.gdb != kStandardOutput) {
      std::cerr << "peiboard: waiting for the debugger on 127.0.0.1:" << options.gdb << '\n';
    }
    return std::optional<sim::RemoteLink>(std::in_place, options.gdb);
  } catch (const sim::RemoteLinkError& error) {
    throw CommandError(error.what());
  }
}

// The report and every output the options name, of a boot that ended.
void writeBootOutputs(const BootOptions& options, Outputs& outputs, sim::Machine& machine,
                      const sim::BootResult& result, const std::vector<sim::TraceFilter>& filters,
                      const sim::EmulatedModule* image) {
  std::vector<sim::GuestCall> guestCalls = image ? image->guestCalls() : std::vector<sim::GuestCall>{};
  const std::vector<sim::TraceEntry>& entries = machine.trace().entries();
  // Both length checks come before the report is printed, so a refused trace or timeline does not
  // leave a report that looks like a finished command.
  if (!options.traceFile.empty()) {
    refuseLongTrace(options.traceFile, entries, filters);
  }
  if (!options.timelineFile.empty()) {
    refuseLongTimeline(options.timelineFile,
                       sim::timelineEvents(machine, result, sim::kTimelineEventLimit, guestCalls));
  }
  std::ostream& report = options.gdb == kStandardOutput ? std::cerr : std::cout;
  if (reportShown(options) && options.json) {
    sim::writeJsonReport(report, machine, result);
  } else if (reportShown(options)) {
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
    sim::writeTimeline(outputs.stream("--timeline"), machine, result, guestCalls);
  }
  if (profiled(options)) {
    writeProfile(outputs, options, image->callStacks());
  }
  if (!options.htmlFile.empty()) {
    sim::writeHtmlReport(outputs.stream("--html"), machine, result);
  }
  outputs.finish();
}

}  // namespace

// Cheap checks come first: option conflicts, filters and the stop request, then the board and
// image files, then the outputs. A bad option or unreadable file thus ends the command before the
// boots below.
int runBootCommand(const BootOptions& options) {
  refuseOptionsThatDoNotCombine(options);
  std::vector<sim::TraceFilter> filters = traceFilters(options.filters);
  std::optional<sim::StopRequest> stopAsked = stopRequest(options);
  sim::Board board = loadBoard(options.board, options.settings);
  std::vector<CommandFile> inputs = boardInputs(board);
  std::optional<sim::ModuleImage> moduleImage;
  if (!options.imageFile.empty()) {
    moduleImage = readImageOption(options.imageFile);
    inputs.insert(inputs.end(), {{"the image", moduleImage->path}, {"the image's link map", moduleImage->mapPath}});
  }
  // Built before the boots below, so an output refused here does not waste them. It also gets the
  // files the command reads, the link map's path included even when no map was found.
  Outputs outputs({{"--trace", options.traceFile},
                   {"--trace-folded", options.foldedTraceFile},
                   {"--timeline", options.timelineFile},
                   {"--html", options.htmlFile},
                   {"--profile", options.profileFile},
                   {"--profile-time", options.profileTimeFile}},
                  inputs);

  auto start = std::chrono::steady_clock::now();
  StopPlan stop = planStop(options, stopAsked, board, moduleImage);
  // Declared before the machine, the image and the server, so the link outlives them: locals are
  // destroyed in reverse order, and the server is built on all three.
  std::optional<sim::RemoteLink> link = connectDebugger(options);
  sim::Machine machine(board);
  std::optional<sim::EmulatedModule> image;
  if (moduleImage) {
    onImageOption(options.imageFile, [&] { image.emplace(machine, *moduleImage); });
    noteMissingLinkMap(*moduleImage);
    // A stop without a debugger prints the guest's calls under way.
    if (profiled(options) || !options.timelineFile.empty() || (stop.run && !link)) {
      // Must be on before runBoot starts, since the profile and the timeline read the recorded
      // calls once the boot is over.
      image->followCalls();
    }
  }
  std::optional<sim::GdbServer> server;
  std::optional<sim::StopPrinter> printer;
  // The server gets null for the first boot's trace when no stop was planned. The printer, as a
  // listener, has to live through the boot.
  if (link) {
    server.emplace(*link, machine, *image, stop.reference ? &*stop.reference : nullptr);
  } else if (stop.run) {
    printer.emplace(*image, *stop.point);
    image->debug().listen(&*printer);
  }
  // `run` implies an image, since planStop sets it just then. `point` alone means the host build,
  // which has no debugger because --gdb requires --image.
  if (stop.run) {
    image->debug().stopAtRun(stop.run->address, stop.run->run);
  } else if (stop.point) {
    armHostStop(machine, stop.point->access);
  }
  sim::BootResult result;
  // Both handlers return 0 ahead of writeBootOutputs and the check for unused faults, as a boot
  // cut short may not have come to a fault yet. DebugEnd's text goes to standard output when the
  // printer is in use, being the command's result, and to stderr with a prefix otherwise.
  try {
    result = sim::runBoot(machine);
  } catch (const sim::DebugEnd& end) {
    (printer ? std::cout : std::cerr) << (printer ? "" : "peiboard: ") << end.what() << '\n';
    return 0;
  } catch (const HostStopReached& reached) {
    printStopPoint(std::cout, *stop.point);
    printCallStack(std::cout, reached);
    return 0;
  }
  // Counted from before planStop, so it includes the planning boots, the wait for the debugger and
  // the building of the machine.
  result.hostNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();

  writeBootOutputs(options, outputs, machine, result, filters, image ? &*image : nullptr);
  if (server) {
    // Once the report is out: a debugger that hears the guest exited may end at once.
    server->bootEnded();
  }
  // Looked up once the report is out, so an unused fault does not cost the user the report: both
  // are printed, and the exit status is 2.
  std::vector<std::string> unused = sim::unusedSettings(board, machine);
  for (const std::string& setting : unused) {
    std::cerr << "peiboard: " << setting << '\n';
  }
  return unused.empty() ? 0 : kBadInput;
}

}  // namespace peiboard
