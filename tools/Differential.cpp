/*
 * Boots each board in the host build and from the shipped image, and reports where the two boots
 * differ. The image and the boards are loaded first, then coverage is set up, then
 * sim::runDifferential does the boots, and one loop over its results feeds the report, the deepest
 * stack of each function and the coverage totals. With --kind the boards are replaced by variants,
 * one for each fault point or call point, which then go the same way as plain boards. A refused
 * board or debug image ends the command before the comparison starts.
 */
#include "Differential.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "ExitStatus.h"
#include "ImageCommand.h"
#include "Library.h"
#include "Outputs.h"
#include "ProgressLine.h"
#include "base/InputFile.h"
#include "base/Text.h"
#include "board/BoardFile.h"
#include "differential/CallPoints.h"
#include "differential/Differential.h"
#include "differential/LineCoverage.h"
#include "emu/EmulatedModule.h"
#include "image/ImageError.h"
#include "machine/Machine.h"
#include "sweep/Sweep.h"

namespace {

// Exit status when at least one board differs, apart from kBadInput, so a script can tell a
// difference from a command that could not run.
constexpr int kDiffers = 3;

constexpr const char* kCallKind = "call";

// Works on a copy, so one board can give many variants. Settings are applied in the order given,
// and the name becomes `BOARD: LABEL`, which tells the variants apart in the report.
sim::Board variantOf(const sim::Board& board, const std::string& label, const std::vector<std::string>& settings) {
  sim::Board variant = board;
  variant.name = board.name + ": " + label;
  for (const std::string& setting : settings) {
    sim::applyBoardSetting(variant, setting);
  }
  return variant;
}

// Each point of the sweep's kinds on each board, and with the call kind each board
// calling the module's published operations, as a board of its own.
std::vector<sim::Board> faultPoints(const std::vector<sim::Board>& boards, const std::vector<std::string>& kinds) {
  sim::SweepOptions sweep;
  // Emptied so that the sweep covers the kinds named on the command line and no others it may
  // start with.
  sweep.kinds.clear();
  bool calls = false;
  for (const std::string& kind : kinds) {
    if (kind == kCallKind) {
      calls = true;
      continue;
    }
    try {
      sweep.kinds.push_back(sim::kindNamed(kind));
    } catch (const sim::BoardError& error) {
      throw sim::BoardError(std::string(error.what()) + ", or " + kCallKind + " for the calls after the handoff");
    }
  }
  std::vector<sim::Board> points;
  // Points stay grouped by board: two boards with `allocation` and `call` give the first board's
  // allocation points, its call variant, then the same for the second. The baseline boot that
  // finds the points is skipped when `call` is the sole kind.
  for (const sim::Board& board : boards) {
    if (!sweep.kinds.empty()) {
      for (const sim::InjectionPoint& point : sim::injectionPoints(sim::runBaseline(board), sweep)) {
        points.push_back(variantOf(board, point.label, point.settings));
      }
    }
    if (calls) {
      sim::CallPoint point = sim::callPoint(board);
      points.push_back(variantOf(board, point.label, point.settings));
    }
  }
  return points;
}

// The deepest stack use of each function, "NAME BYTES" a line, as
// scripts/check-budgets.py --measured reads it.
void writeStackTable(std::ostream& out, const std::map<std::string, uint32_t>& deepest) {
  // std::map iterates in name order, so the tables of two runs can be compared line by line.
  for (const auto& [function, depth] : deepest) {
    out << function << ' ' << depth << '\n';
  }
}

}  // namespace

DifferentialCommand addDifferentialCommand(CLI::App& app) {
  DifferentialCommand options;
  options.command = app.add_subcommand(
      "differential", "boot each board with the host build and with the shipped image, and compare the two boots");
  options.command->add_option("boards", options.boardFiles,
                              "board descriptions (TOML); every board of the library if none");
  // Set before add_option, since capture_default_str copies into the help the value the field
  // holds at that moment.
  options.imageFile = peiboard::moduleImageFile();
  options.command->add_option("--image", options.imageFile, "the image to compare (its link map beside it)")
      ->capture_default_str();
  options.command->add_option("--jobs,-j", options.jobs, "boards compared at once, each in a process of its own")
      ->capture_default_str();
  options.command
      ->add_option("--kind", options.kinds,
                   "instead of each board, each point of this kind at which the sweep injects a fault "
                   "(allocation, i2c, device, ppi or variable; repeatable; the default board if none), or with call "
                   "each board calling every published operation of the module after the handoff")
      ->allow_extra_args(false);
  options.command->add_option("--stack", options.stackFile,
                              "write the deepest stack use of each module function, over every board, to this file "
                              "(- for standard output: the table alone, the report then on standard error)");
  options.command->add_option("--coverage", options.coverageFile,
                              "write which functions and code of the image ran, over every board, to this file "
                              "(JSON if it ends in .json, lcov's tracefile of the source lines that ran if it ends "
                              "in .info, text otherwise; counting slows the emulated runs)");
  options.command->add_option("--debug-image", options.debugImageFile,
                              "the image linked with its DWARF, whose line table --coverage FILE.info reads "
                              "(default: peiboard.debug.efi beside the image)");
  return options;
}

int runDifferentialCommand(const DifferentialCommand& options) {
  sim::ModuleImage image = peiboard::readImageOption(options.imageFile);
  // The two builds' pointers into the module compare as symbol and offset, and only the
  // link map relates the image's addresses to the host build's.
  if (!image.linkMap) {
    throw peiboard::CommandError("--image " + image.path + ": no link map at " + image.mapPath +
                                 ": the differential compares the module's pointers in both builds by name");
  }
  // The name's ending selects the form, so `--coverage -` never gives line coverage and does not
  // go with --debug-image.
  bool lineCoverage = options.coverageFile.ends_with(".info");
  if (!options.debugImageFile.empty() && !lineCoverage) {
    throw peiboard::CommandError("--debug-image " + options.debugImageFile +
                                 ": only the line coverage reads it (--coverage FILE.info)");
  }
  std::string debugImage = options.debugImageFile;
  // For an image at out/peiboard.efi this gives out/peiboard.debug.efi. The path is used for line
  // coverage alone.
  if (debugImage.empty()) {
    debugImage = (std::filesystem::path(image.path).parent_path() / "peiboard.debug.efi").string();
  }
  // What the loader refuses is bad input before any board runs: loaded once here.
  peiboard::onImageOption(options.imageFile, [&] {
    // The default board will do, as the load is what is tested. Machine and module end with the
    // lambda, before the boots that follow.
    sim::Machine machine(sim::defaultBoard());
    sim::EmulatedModule check(machine, image);
  });
  std::vector<sim::Board> boards;
  std::optional<peiboard::Outputs> outputs;
  try {
    for (const std::string& file : options.boardFiles) {
      boards.push_back(sim::loadBoardFile(peiboard::boardFile(file)));
    }
    // With --kind and no boards the list stays empty here, and faultPoints below gets the default
    // board instead of the whole library.
    if (options.boardFiles.empty() && options.kinds.empty()) {
      for (const auto& file : peiboard::libraryBoards()) {
        boards.push_back(sim::loadBoardFile(file.string()));
      }
    }
    // Opened before the first boot, the sweep's baselines for --kind included.
    std::vector<peiboard::CommandFile> inputs = {{"the image", image.path}, {"the image's link map", image.mapPath}};
    if (lineCoverage) {
      inputs.push_back({"the debug image", debugImage});
    }
    for (const sim::Board& board : boards) {
      for (peiboard::CommandFile& input : peiboard::boardInputs(board)) {
        inputs.push_back(std::move(input));
      }
    }
    // An optional, because it is built inside the try yet used after the boots. The inputs are
    // gathered from the boards as given, before faultPoints replaces the list with variants.
    outputs.emplace(
        std::vector<peiboard::CommandFile>{{"--stack", options.stackFile}, {"--coverage", options.coverageFile}},
        inputs);
    if (!options.kinds.empty()) {
      boards = faultPoints(boards.empty() ? std::vector<sim::Board>{sim::defaultBoard()} : boards, options.kinds);
    }
  } catch (const sim::BoardError& error) {
    std::cerr << "peiboard: " << error.what() << '\n';
    return peiboard::kBadInput;
  }

  std::optional<sim::ImageCoverage> coverage;
  std::optional<sim::LineCoverage> lines;
  if (!options.coverageFile.empty()) {
    // `lines` is never set without `coverage`, which lets the code below use *coverage after
    // testing `lines` alone.
    try {
      coverage.emplace(image);
      if (lineCoverage) {
        lines.emplace(debugImage, image);
      }
    } catch (const sim::ImageError& error) {
      std::cerr << "peiboard: --coverage: " << error.what() << '\n';
      return peiboard::kBadInput;
    } catch (const sim::InputFileError& error) {
      std::cerr << "peiboard: --coverage " << options.coverageFile << ": the debug image " << error.what()
                << " (make peim links peiboard.debug.efi beside peiboard.efi; --debug-image names another)\n";
      return peiboard::kBadInput;
    }
  }

  std::vector<sim::BoardComparison> results;
  {
    // The block ends the progress line before the report is printed. With --kind, boards.size()
    // counts the variants, not the boards named on the command line.
    peiboard::ProgressLine progress("differential", "boards");
    results =
        sim::runDifferential(boards, image, options.jobs, coverage.has_value(), sim::kComparisonTimeLimit,
                             [&](size_t done, size_t differing) { progress.update(done, boards.size(), differing); });
  }
  // With the stack table on standard output, the report goes to standard error, so
  // that the table alone can be piped.
  bool stackToOutput = options.stackFile == peiboard::kStandardOutput;
  std::ostream& report = stackToOutput ? std::cerr : std::cout;
  size_t differing = 0;
  std::map<std::string, uint32_t> deepest;
  report << "Image " << image.path << ", SHA-256 " << image.sha256 << "\n";
  for (const sim::BoardComparison& result : results) {
    // The board's name in a column of 28, whatever its length.
    std::string board = result.board;
    // A name of 11 characters gets 17 spaces; one of 40 is kept whole, where a plain resize to 28
    // would cut it.
    board.resize(std::max<size_t>(board.size(), 28), ' ');
    report << sim::format("%-10s ", result.identical ? "identical" : "DIFFERS") << board
           << sim::format(" host build %8.1f ms, image %8.1f ms\n", static_cast<double>(result.hostNs) / 1e6,
                          static_cast<double>(result.imageNs) / 1e6)
           << std::flush;
    if (!result.identical) {
      differing++;
      report << result.difference;
    }
    for (const auto& [function, depth] : result.stackDepths) {
      // operator[] starts a new function at 0, so its first depth is taken as it is: 96 on one
      // board and 160 on the next leave 160.
      deepest[function] = std::max(deepest[function], depth);
    }
    if (coverage && result.coverage) {
      coverage->add(result.board, *result.coverage);
    }
    if (lines && result.coverage) {
      lines->add(*result.coverage);
    }
  }
  report << "\nDeepest stack use on the emulated processor (bytes)\n";
  for (const auto& [function, depth] : deepest) {
    report << sim::format("  %-32s %6u\n", function.c_str(), depth);
  }
  if (!options.stackFile.empty()) {
    writeStackTable(outputs->stream("--stack"), deepest);
  }
  // Both branches write to the --coverage stream, so one of them runs. `lines` is tested first, as
  // `coverage` is set in that case too.
  if (lines) {
    lines->writeLcov(outputs->stream("--coverage"), *coverage);
  } else if (coverage) {
    sim::writeCoverage(outputs->stream("--coverage"), *coverage, options.coverageFile);
  }
  // Comes before the report says that the coverage was written.
  outputs->finish();
  if (coverage) {
    const auto& functions = coverage->functions();
    report << "\nCoverage of the image over " << coverage->boots()
           << " boots: " << std::count_if(functions.begin(), functions.end(), [](const auto& f) { return f.boots > 0; })
           << " of " << functions.size() << " functions reached, written to " << options.coverageFile << "\n";
  }
  // With 12 results and one differing this prints `11 of 12` and the command returns 3. An empty
  // list prints `0 of 0` and returns 0.
  report << "\n" << results.size() - differing << " of " << results.size() << " boards identical both ways\n";
  return differing == 0 ? 0 : kDiffers;
}
