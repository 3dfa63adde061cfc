// peiboard: boots a simulated board with the module's own code and reports what the
// firmware did.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Machine.h"
#include "board/Board.h"
#include "board/BoardFile.h"
#include "emu/EmulatedModule.h"
#include "Differential.h"
#include "flow/Flow.h"
#include "image/ImageDecoder.h"
#include "report/JsonReport.h"
#include "report/Report.h"
#include "report/SweepReport.h"
#include "sweep/Sweep.h"

namespace {

constexpr int kBenchFailed = 1;
constexpr int kBadInput = 2;
constexpr int kDefectsFound = 3;  // a sweep found points where the module did not do what it is defined to

struct BootOptions {
  std::string boardFile;
  std::vector<std::string> settings;
  bool json = false;
  bool verbose = false;
  std::string traceFile;
  std::string timelineFile;
  std::string imageFile;
};

std::ofstream openOutput(const std::string& path) {
  std::ofstream out(path);
  if (!out) {
    throw sim::BoardError("cannot write " + path);
  }
  return out;
}

int boot(const BootOptions& options) {
  sim::Board board = options.boardFile.empty() ? sim::defaultBoard() : sim::loadBoardFile(options.boardFile);
  // A firmware engineer wants the whole report: accesses nothing decodes are counted
  // and shown instead of ending the run (a board may ask for strictness).
  board.strict = false;
  for (const std::string& setting : options.settings) {
    sim::applyBoardSetting(board, setting);
  }
  std::ofstream trace = options.traceFile.empty() ? std::ofstream() : openOutput(options.traceFile);
  std::ofstream timeline = options.timelineFile.empty() ? std::ofstream() : openOutput(options.timelineFile);

  auto start = std::chrono::steady_clock::now();
  sim::Machine machine(board);
  std::optional<sim::EmulatedModule> image;
  if (!options.imageFile.empty()) {
    image.emplace(machine, sim::readModuleImage(options.imageFile));
  }
  sim::BootResult result = sim::runBoot(machine);
  result.hostNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  if (options.json) {
    sim::writeJsonReport(std::cout, machine, result);
  } else {
    sim::printReport(std::cout, machine, result);
    if (options.verbose) {
      std::cout << "\nTrace\n";
      sim::printTrace(std::cout, machine.trace());
    }
  }
  if (trace.is_open()) {
    sim::writeJsonTrace(trace, machine);
  }
  if (timeline.is_open()) {
    sim::writeTimeline(timeline, machine, result);
  }
  return 0;
}

struct SweepCommand {
  std::vector<std::string> boardFiles;
  bool library = false;
  std::vector<std::string> kinds;
  std::vector<std::string> settings;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  bool firstByteOnly = false;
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
  std::vector<sim::Board> boards;
  for (const std::string& file : command.boardFiles) {
    boards.push_back(sim::loadBoardFile(file));
  }
  if (command.library) {
    for (const auto& file : sim::libraryBoards(PEIBOARD_BOARDS_DIR)) {
      boards.push_back(sim::loadBoardFile(file.string()));
    }
  }
  if (boards.empty()) {
    boards.push_back(sim::defaultBoard());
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
  std::vector<sim::SweepResult> results;
  for (sim::Board& board : boards) {
    board.strict = false;
    for (const std::string& setting : command.settings) {
      sim::applyBoardSetting(board, setting);
    }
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
  for (const auto& file : sim::libraryBoards(folder)) {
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
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw sim::ImageError("cannot read the file");
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  sim::ImageDescription description = sim::describeImage(bytes);
  std::cout << description.text;
  for (const std::string& problem : description.problems) {
    std::cerr << "peiboard: " << path << ": " << problem << '\n';
  }
  return description.problems.empty() ? 0 : kBadInput;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"peiboard: boots a simulated board with the board-support PEI module's own code"};
  app.require_subcommand(1);

  BootOptions options;
  CLI::App* bootCommand = app.add_subcommand("boot", "boot a board and report what the firmware did");
  bootCommand->add_option("board", options.boardFile, "board description (TOML); the built-in default board if none");
  bootCommand->add_option("--set", options.settings, "KEY=VALUE: override a key of the board (repeatable)")
      ->allow_extra_args(false);
  bootCommand->add_flag("--json", options.json, "print the report as one JSON object");
  bootCommand->add_flag("--verbose,-v", options.verbose, "add the access trace to the text report");
  bootCommand->add_option("--trace", options.traceFile, "write every access and service call as JSON lines");
  bootCommand->add_option("--timeline", options.timelineFile, "write a Chrome trace-event timeline (Perfetto)");
  bootCommand->add_option("--image", options.imageFile,
                          "boot this peiboard.efi (its link map beside it) on the emulated processor");

  std::string boardsFolder = PEIBOARD_BOARDS_DIR;
  CLI::App* boardsCommand = app.add_subcommand("boards", "list the boards of the scenario library");
  boardsCommand->add_option("folder", boardsFolder, "folder of board descriptions");

  CLI::App* keysCommand = app.add_subcommand("keys", "list the keys a board description may use");

  SweepCommand sweepOptions;
  CLI::App* sweepCommand =
      app.add_subcommand("sweep", "boot a board once per injected fault and tell where the module misbehaves");
  sweepCommand->add_option("boards", sweepOptions.boardFiles, "board descriptions (TOML); the default board if none");
  sweepCommand->add_flag("--library", sweepOptions.library, "also every board of the scenario library");
  sweepCommand->add_option("--kind", sweepOptions.kinds, "allocation, i2c, device, ppi or variable (repeatable; all if none)")
      ->allow_extra_args(false);
  sweepCommand->add_option("--set", sweepOptions.settings, "KEY=VALUE: override a key of every board (repeatable)")
      ->allow_extra_args(false);
  sweepCommand->add_option("--jobs,-j", sweepOptions.jobs, "boots run at once, each in a process of its own");
  sweepCommand->add_flag("--first-byte-only", sweepOptions.firstByteOnly,
                         "I2C devices fail from their first byte only, not from each byte in turn");
  sweepCommand->add_flag("--json", sweepOptions.json, "print the results as JSON");

  std::string imageFile;
  CLI::App* imageCommand = app.add_subcommand("image", "describe a PE32 image, firmware file or firmware volume");
  imageCommand->add_option("file", imageFile, "peiboard.efi, peiboard.ffs or peiboard.fv (told apart by content)")
      ->required();

  DifferentialCommand differential = addDifferentialCommand(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : kBadInput;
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
  } catch (const sim::BoardError& error) {
    std::cerr << "peiboard: " << error.what() << '\n';
    return kBadInput;
  } catch (const std::filesystem::filesystem_error& error) {
    std::cerr << "peiboard: " << error.what() << '\n';
    return kBadInput;
  } catch (const sim::ImageError& error) {
    std::cerr << "peiboard: " << imageFile << ": " << error.what() << '\n';
    return kBadInput;
  } catch (const sim::BenchError& error) {
    std::cerr << "peiboard: the bench stopped: " << error.what() << '\n';
    return kBenchFailed;
  }
  return 0;
}
