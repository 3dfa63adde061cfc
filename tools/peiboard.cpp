// peiboard: boots a simulated board with the module's own code and reports what the
// firmware did.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Machine.h"
#include "board/Board.h"
#include "board/BoardFile.h"
#include "flow/Flow.h"
#include "image/ImageDecoder.h"
#include "report/JsonReport.h"
#include "report/Report.h"

namespace {

constexpr int kBenchFailed = 1;
constexpr int kBadInput = 2;

struct BootOptions {
  std::string boardFile;
  std::vector<std::string> settings;
  bool json = false;
  bool verbose = false;
  std::string traceFile;
  std::string timelineFile;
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

// One line per board of the library: its file name and what it describes.
int listBoards(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".toml") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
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
  bootCommand->add_option("--set", options.settings, "KEY=VALUE: override a key of the board (repeatable)");
  bootCommand->add_flag("--json", options.json, "print the report as one JSON object");
  bootCommand->add_flag("--verbose,-v", options.verbose, "add the access trace to the text report");
  bootCommand->add_option("--trace", options.traceFile, "write every access and service call as JSON lines");
  bootCommand->add_option("--timeline", options.timelineFile, "write a Chrome trace-event timeline (Perfetto)");

  std::string boardsFolder = PEIBOARD_BOARDS_DIR;
  CLI::App* boardsCommand = app.add_subcommand("boards", "list the boards of the scenario library");
  boardsCommand->add_option("folder", boardsFolder, "folder of board descriptions");

  CLI::App* keysCommand = app.add_subcommand("keys", "list the keys a board description may use");

  std::string imageFile;
  CLI::App* imageCommand = app.add_subcommand("image", "describe a PE32 image, firmware file or firmware volume");
  imageCommand->add_option("file", imageFile, "peiboard.efi, peiboard.ffs or peiboard.fv (told apart by content)")
      ->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : kBadInput;
  }
  try {
    if (*bootCommand) {
      return boot(options);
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
