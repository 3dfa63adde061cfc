// peiboard: boots a simulated board with the module's own code and reports what the
// firmware did.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "BoardCheck.h"
#include "DiffCommand.h"
#include "Differential.h"
#include "Library.h"
#include "Outputs.h"
#include "TraceCommand.h"
#include "Version.h"
#include "base/InputFile.h"
#include "base/Text.h"
#include "board/Board.h"
#include "board/BoardFile.h"
#include "emu/EmulatedModule.h"
#include "flow/Flow.h"
#include "image/ImageDecoder.h"
#include "machine/Machine.h"
#include "report/JsonReport.h"
#include "report/Report.h"
#include "sweep/Sweep.h"
#include "sweep/SweepReport.h"
#include "trace/TracePrinting.h"

namespace {

constexpr int kBenchFailed = 1;
constexpr int kBadInput = 2;
constexpr int kDefectsFound = 3;  // a sweep found points where the module did not do what it is defined to

struct BootOptions {
  std::string board;  // a file or a library board's name
  std::vector<std::string> settings;
  bool json = false;
  bool verbose = false;
  std::string traceFile;
  std::string foldedTraceFile;
  std::vector<std::string> filters;
  std::string timelineFile;
  std::string imageFile;
};

int boot(const BootOptions& options) {
  using peiboard::kStandardOutput;
  peiboard::refuseSharedOutputs({{"--trace", options.traceFile},
                                 {"--trace-folded", options.foldedTraceFile},
                                 {"--timeline", options.timelineFile}});
  // "-" puts an output on standard output in place of the report.
  bool reportShown = options.traceFile != kStandardOutput && options.foldedTraceFile != kStandardOutput &&
                     options.timelineFile != kStandardOutput;
  if (!reportShown && (options.json || options.verbose)) {
    throw peiboard::CommandError(std::string(options.json ? "--json" : "--verbose") +
                                 " and an output to standard output (-) cannot share it");
  }
  if (!options.filters.empty() && options.traceFile.empty()) {
    throw peiboard::CommandError("--filter selects lines of --trace, which is not given");
  }
  std::vector<sim::TraceFilter> filters = peiboard::traceFilters(options.filters);
  sim::Board board = peiboard::loadBoard(options.board, options.settings);

  auto start = std::chrono::steady_clock::now();
  sim::Machine machine(board);
  std::optional<sim::EmulatedModule> image;
  if (!options.imageFile.empty()) {
    image.emplace(machine, sim::readModuleImage(options.imageFile));
  }
  sim::BootResult result = sim::runBoot(machine);
  result.hostNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  const std::vector<sim::TraceEntry>& entries = machine.trace().entries();
  if (!options.traceFile.empty()) {
    peiboard::refuseLongTrace(options.traceFile, entries, filters);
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
    peiboard::Output trace(options.traceFile);
    sim::writeExpandedTrace(trace.stream(), entries, filters);
  }
  if (!options.foldedTraceFile.empty()) {
    peiboard::Output folded(options.foldedTraceFile);
    sim::writeFoldedTrace(folded.stream(), entries);
  }
  if (!options.timelineFile.empty()) {
    peiboard::Output timeline(options.timelineFile);
    sim::writeTimeline(timeline.stream(), machine, result);
  }
  std::vector<std::string> unused = sim::unusedSettings(board, machine);
  for (const std::string& setting : unused) {
    std::cerr << "peiboard: " << setting << '\n';
  }
  return unused.empty() ? 0 : kBadInput;
}

struct SweepCommand {
  std::vector<std::string> boardFiles;
  bool library = false;
  std::vector<std::string> kinds;
  std::vector<std::string> settings;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  bool firstByteOnly = false;
  bool everyServiceCall = false;
  bool json = false;
};

// The progress of a sweep on stderr: one line rewritten in place on a terminal, a
// line every tenth of the way otherwise.
void showProgress(const std::string& board, size_t done, size_t total, size_t defects) {
  static bool terminal = isatty(STDERR_FILENO) != 0;
  if (!terminal && done != total && done * 10 / total == (done - 1) * 10 / total) {
    return;
  }
  std::fprintf(stderr, "%ssweep %s: %zu/%zu points, %zu defects%s", terminal ? "\r" : "", board.c_str(), done, total,
               defects, terminal && done != total ? "" : "\n");
}

int sweepBoards(const SweepCommand& command) {
  std::vector<std::string> arguments = command.boardFiles;
  if (command.library) {
    for (const auto& file : peiboard::libraryBoards()) {
      arguments.push_back(file.string());
    }
  }
  if (arguments.empty()) {
    arguments.push_back("");
  }
  std::vector<sim::Board> boards;
  for (const std::string& argument : arguments) {
    boards.push_back(peiboard::loadBoard(argument, command.settings));
  }
  sim::SweepOptions options;
  if (!command.kinds.empty()) {
    options.kinds.clear();
    for (const std::string& kind : command.kinds) {
      options.kinds.push_back(sim::kindNamed(kind));
    }
  }
  options.jobs = command.jobs;
  options.everyI2cByte = !command.firstByteOnly;
  options.everyServiceCall = command.everyServiceCall;
  std::vector<sim::SweepResult> results;
  for (sim::Board& board : boards) {
    options.progress = [&](size_t done, size_t total, size_t defects) { showProgress(board.name, done, total, defects); };
    results.push_back(sim::sweep(board, options));
    if (!command.json) {
      sim::printSweep(std::cout, results.back());
      std::cout << '\n';
    }
  }
  if (command.json) {
    sim::writeJsonSweep(std::cout, results);
  }
  for (const sim::SweepResult& result : results) {
    if (result.defects() != 0) {
      return kDefectsFound;
    }
  }
  return 0;
}

// One line per board of the library: its file name and what it describes.
int listBoards(const std::string& folder) {
  for (const auto& file : peiboard::libraryBoards(folder)) {
    sim::Board board = sim::loadBoardFile(file.string());
    std::printf("%-28s %s\n", file.stem().string().c_str(), board.description.c_str());
  }
  return 0;
}

int listKeys() {
  for (const sim::BoardKey& key : sim::boardKeys()) {
    std::printf("%-34s %s\n", (key.name.back() == '.' ? key.name + "*" : key.name).c_str(), key.help.c_str());
  }
  return 0;
}

// Prints what a .efi, .ffs or .fv holds; bad checksums are listed after the description.
int describeImageFile(const std::string& path) {
  // A firmware volume of a whole flash part is a few MiB.
  constexpr uintmax_t kLargestImage = 256 << 20;
  std::string content = sim::readInputFile(path, kLargestImage);
  std::vector<uint8_t> bytes(content.begin(), content.end());
  sim::ImageDescription description = sim::describeImage(bytes);
  std::cout << description.text;
  for (const std::string& problem : description.problems) {
    std::cerr << "peiboard: " << path << ": " << problem << '\n';
  }
  return description.problems.empty() ? 0 : kBadInput;
}

// Bad input of any kind: one line "peiboard: ..." on stderr, exit status 2.
int badInput(const std::string& message) {
  std::cerr << "peiboard: " << message << '\n';
  return kBadInput;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"peiboard: boots a simulated board with the board-support PEI module's own code"};
  app.require_subcommand(1);
  app.set_version_flag("--version", peiboard::versionText);

  BootOptions options;
  CLI::App* bootCommand = app.add_subcommand("boot", "boot a board and report what the firmware did");
  bootCommand->add_option("board", options.board,
                          "board description (TOML) or the name of a library board (peiboard boards); "
                          "the built-in default board if none");
  bootCommand->add_option("--set", options.settings, "KEY=VALUE: override a key of the board (repeatable)")
      ->allow_extra_args(false);
  bootCommand->add_flag("--json", options.json, "print the report as one JSON object");
  bootCommand->add_flag("--verbose,-v", options.verbose, "add the access trace to the text report");
  bootCommand->add_option("--trace", options.traceFile,
                          "write every access and service call in time order as JSON lines (- for standard output)");
  bootCommand->add_option("--trace-folded", options.foldedTraceFile,
                          "write the trace as stored, repeated runs folded into \"again\" lines (- for standard output)");
  bootCommand->add_option("--filter", options.filters,
                          "space=NAME, addr=LO..HI, dir=r|w or name=GLOB: only the --trace lines that meet it "
                          "(repeatable, all must match)")
      ->allow_extra_args(false);
  bootCommand->add_option("--timeline", options.timelineFile,
                          "write a Chrome trace-event timeline for Perfetto (- for standard output)");
  bootCommand->add_option("--image", options.imageFile,
                          "boot this peiboard.efi (its link map beside it) on the emulated processor");

  std::string boardsFolder = peiboard::boardLibraryFolder().string();
  CLI::App* boardsCommand = app.add_subcommand("boards", "list the boards of the scenario library");
  boardsCommand->add_option("folder", boardsFolder, "folder of board descriptions");

  CLI::App* keysCommand = app.add_subcommand("keys", "list the keys a board description may use");

  SweepCommand sweepOptions;
  CLI::App* sweepCommand =
      app.add_subcommand("sweep", "boot a board once per injected fault and tell where the module misbehaves");
  sweepCommand->add_option("boards", sweepOptions.boardFiles,
                           "board descriptions (TOML) or library board names; the default board if none");
  sweepCommand->add_flag("--library", sweepOptions.library, "also every board of the scenario library");
  sweepCommand->add_option("--kind", sweepOptions.kinds, "allocation, service, i2c, device, ppi or variable (repeatable; all if none)")
      ->allow_extra_args(false);
  sweepCommand->add_option("--set", sweepOptions.settings, "KEY=VALUE: override a key of every board (repeatable)")
      ->allow_extra_args(false);
  sweepCommand->add_option("--jobs,-j", sweepOptions.jobs, "boots run at once, each in a process of its own")
      ->check(CLI::Range(1u, 4096u));
  sweepCommand->add_flag("--first-byte-only", sweepOptions.firstByteOnly,
                         "I2C devices fail from their first byte only, not from each byte in turn");
  sweepCommand->add_flag("--every-service-call", sweepOptions.everyServiceCall,
                         "fail every call of a service, not only the first three with the same arguments in a hook");
  sweepCommand->add_flag("--json", sweepOptions.json, "print the results as JSON");

  std::string imageFile;
  CLI::App* imageCommand = app.add_subcommand("image", "describe a PE32 image, firmware file or firmware volume");
  imageCommand->add_option("file", imageFile, "peiboard.efi, peiboard.ffs or peiboard.fv (told apart by content)")
      ->required();

  DifferentialCommand differential = addDifferentialCommand(app);

  peiboard::DiffOptions diffOptions;
  CLI::App* diffCommand = peiboard::addDiffCommand(app, diffOptions);

  CLI::App* traceCommand = nullptr;
  std::function<int()> expandTrace = peiboard::addTraceCommand(app, traceCommand);

  // A first word that is no command is named as such, not as an unexpected argument.
  std::vector<std::string> commands;
  for (const CLI::App* command : app.get_subcommands({})) {
    commands.push_back(command->get_name());
  }
  if (argc > 1 && argv[1][0] != '-' && std::find(commands.begin(), commands.end(), argv[1]) == commands.end()) {
    return badInput(std::string("unknown command '") + argv[1] + "'" + sim::didYouMean(argv[1], commands) +
                    " (peiboard --help lists the commands)");
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    return badInput(std::string(error.what()) + " (peiboard --help)");
  }
  try {
    if (*bootCommand) {
      return boot(options);
    }
    if (*differential.command) {
      return runDifferentialCommand(differential);
    }
    if (*sweepCommand) {
      return sweepBoards(sweepOptions);
    }
    if (*boardsCommand) {
      return listBoards(boardsFolder);
    }
    if (*keysCommand) {
      return listKeys();
    }
    if (*imageCommand) {
      return describeImageFile(imageFile);
    }
    if (*traceCommand) {
      return expandTrace();
    }
    if (*diffCommand) {
      return peiboard::runDiff(diffOptions);
    }
  } catch (const sim::BoardError& error) {
    return badInput(error.what());
  } catch (const sim::InputFileError& error) {
    return badInput(error.what());
  } catch (const sim::TraceFormatError& error) {
    return badInput(error.what());
  } catch (const peiboard::CommandError& error) {
    return badInput(error.what());
  } catch (const sim::ImageError& error) {
    return badInput(imageFile + ": " + error.what());
  } catch (const sim::BenchError& error) {
    std::cerr << "peiboard: the bench stopped: " << error.what() << '\n';
    return kBenchFailed;
  } catch (const std::exception& error) {
    std::cerr << "peiboard: the bench failed: " << error.what() << '\n';
    return kBenchFailed;
  }
  return 0;
}
