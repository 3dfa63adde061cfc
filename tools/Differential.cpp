#include "Differential.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>

#include "ExitStatus.h"
#include "Library.h"
#include "board/BoardFile.h"
#include "differential/CallPoints.h"
#include "differential/Differential.h"
#include "image/ImageDecoder.h"
#include "sweep/Sweep.h"

namespace {

constexpr int kDiffers = 3;

constexpr const char* kCallKind = "call";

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

}  // namespace

DifferentialCommand addDifferentialCommand(CLI::App& app) {
  DifferentialCommand options;
  options.command = app.add_subcommand(
      "differential", "boot each board with the host build and with the shipped image, and compare the two boots");
  options.command->add_option("boards", options.boardFiles,
                              "board descriptions (TOML); every board of the library if none");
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
                              "write the deepest stack use of each module function, over every board, to this file");
  return options;
}

int runDifferentialCommand(const DifferentialCommand& options) {
  std::vector<sim::Board> boards;
  sim::ModuleImage image;
  try {
    image = sim::readModuleImage(options.imageFile);
    sim::readLinkMap(image.mapPath, 0);
    for (const std::string& file : options.boardFiles) {
      boards.push_back(sim::loadBoardFile(peiboard::boardFile(file)));
    }
    if (options.boardFiles.empty() && options.kinds.empty()) {
      for (const auto& file : peiboard::libraryBoards()) {
        boards.push_back(sim::loadBoardFile(file.string()));
      }
    }
    if (!options.kinds.empty()) {
      boards = faultPoints(boards.empty() ? std::vector<sim::Board>{sim::defaultBoard()} : boards, options.kinds);
    }
  } catch (const sim::ImageError& error) {
    std::cerr << "peiboard: " << error.what() << '\n';
    return peiboard::kBadInput;
  } catch (const sim::BoardError& error) {
    std::cerr << "peiboard: " << error.what() << '\n';
    return peiboard::kBadInput;
  }

  std::vector<sim::BoardComparison> results = sim::runDifferential(boards, image, options.jobs);
  size_t differing = 0;
  std::map<std::string, uint32_t> deepest;
  std::cout << "Image " << image.path << ", SHA-256 " << image.sha256 << "\n";
  for (const sim::BoardComparison& result : results) {
    std::printf("%-10s %-28s host build %8.1f ms, image %8.1f ms\n", result.identical ? "identical" : "DIFFERS",
                result.board.c_str(), static_cast<double>(result.hostNs) / 1e6,
                static_cast<double>(result.imageNs) / 1e6);
    std::fflush(stdout);
    if (!result.identical) {
      differing++;
      std::cout << result.difference;
    }
    for (const auto& [function, depth] : result.stackDepths) {
      deepest[function] = std::max(deepest[function], depth);
    }
  }
  std::cout << "\nDeepest stack use on the emulated processor (bytes)\n";
  for (const auto& [function, depth] : deepest) {
    std::printf("  %-32s %6u\n", function.c_str(), depth);
  }
  if (!options.stackFile.empty()) {
    std::ofstream out(options.stackFile);
    for (const auto& [function, depth] : deepest) {
      out << function << ' ' << depth << '\n';
    }
    if (!out) {
      std::cerr << "peiboard: cannot write " << options.stackFile << '\n';
      return peiboard::kBadInput;
    }
  }
  std::cout << "\n" << results.size() - differing << " of " << results.size() << " boards identical both ways\n";
  return differing == 0 ? 0 : kDiffers;
}
