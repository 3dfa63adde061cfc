#include "Differential.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>

#include "ExitStatus.h"
#include "Library.h"
#include "Outputs.h"
#include "board/BoardFile.h"
#include "differential/Differential.h"
#include "image/ImageDecoder.h"
#include "sweep/Sweep.h"

namespace {

constexpr int kDiffers = 3;

// Each point of the sweep's kinds on each board, as a board of its own.
std::vector<sim::Board> faultPoints(const std::vector<sim::Board>& boards, const std::vector<std::string>& kinds) {
  sim::SweepOptions sweep;
  sweep.kinds.clear();
  for (const std::string& kind : kinds) {
    sweep.kinds.push_back(sim::kindNamed(kind));
  }
  std::vector<sim::Board> points;
  for (const sim::Board& board : boards) {
    for (const sim::InjectionPoint& point : sim::injectionPoints(sim::runBaseline(board), sweep)) {
      sim::Board variant = board;
      variant.name = board.name + ": " + point.label;
      for (const std::string& setting : point.settings) {
        sim::applyBoardSetting(variant, setting);
      }
      points.push_back(std::move(variant));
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
  options.imageFile = peiboard::moduleImageFile();
  options.command->add_option("--image", options.imageFile, "the image to compare (its link map beside it)")
      ->capture_default_str();
  options.command->add_option("--jobs,-j", options.jobs, "boards compared at once, each in a process of its own")
      ->capture_default_str();
  options.command
      ->add_option("--kind", options.kinds,
                   "instead of each board, each point of this kind at which the sweep injects a fault "
                   "(allocation, i2c, device, ppi or variable; repeatable; the default board if none)")
      ->allow_extra_args(false);
  options.command->add_option("--stack", options.stackFile,
                              "write the deepest stack use of each module function, over every board, to this file");
  return options;
}

int runDifferentialCommand(const DifferentialCommand& options) {
  std::vector<sim::Board> boards;
  sim::ModuleImage image;
  std::optional<peiboard::Outputs> outputs;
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
    // Opened before the first boot, the sweep's baselines for --kind included.
    std::vector<peiboard::CommandFile> inputs = {{"the image", image.path}, {"the image's link map", image.mapPath}};
    for (const sim::Board& board : boards) {
      for (peiboard::CommandFile& input : peiboard::boardInputs(board)) {
        inputs.push_back(std::move(input));
      }
    }
    outputs.emplace(std::vector<peiboard::CommandFile>{{"--stack", options.stackFile}}, inputs);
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
    std::ostream& out = outputs->stream("--stack");
    for (const auto& [function, depth] : deepest) {
      out << function << ' ' << depth << '\n';
    }
  }
  outputs->finish();
  std::cout << "\n" << results.size() - differing << " of " << results.size() << " boards identical both ways\n";
  return differing == 0 ? 0 : kDiffers;
}
