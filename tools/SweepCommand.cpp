/*
 * Declares the options of the sweep command and runs it. Parsing fills the options struct, which
 * runSweepCommand turns into a list of boards and one sim::SweepOptions shared by their sweeps.
 * Boards, settings and kinds are resolved before the first sweep, so bad input ends the run with
 * nothing booted. Text reports come out board by board, JSON once at the end.
 */
#include "SweepCommand.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "Library.h"
#include "Outputs.h"
#include "ProgressLine.h"
#include "sweep/Sweep.h"
#include "sweep/SweepReport.h"

namespace peiboard {

namespace {

constexpr int kDefectsFound = 3;  // a sweep found points where the module did not do what it is defined to

}  // namespace

// CLI11 keeps references to the fields of options, so the struct must outlive the parse.
CLI::App* addSweepCommand(CLI::App& app, SweepCommandOptions& options) {
  CLI::App* command =
      app.add_subcommand("sweep", "boot a board once per injected fault and tell where the module misbehaves");
  command->add_option("boards", options.boardFiles,
                      "board descriptions (TOML), library board names, or - for one read from standard input (a "
                      "relative flash.file then from the current folder); the default board if none");
  command->add_flag("--library", options.library, "also every board of the scenario library");
  // One value per --kind: otherwise the vector option would also take the board names that follow
  // it.
  command
      ->add_option("--kind", options.kinds,
                   "allocation, service, i2c, device, ppi or variable (repeatable; all if none)")
      ->allow_extra_args(false);
  command->add_option("--set", options.settings, "KEY=VALUE: override a key of every board (repeatable)")
      ->allow_extra_args(false);
  command->add_option("--jobs,-j", options.jobs, "boots run at once, each in a process of its own")
      ->check(CLI::Range(1u, 4096u));
  command->add_flag("--first-byte-only", options.firstByteOnly,
                    "I2C devices fail from their first byte only, not from each byte in turn");
  command->add_flag("--every-service-call", options.everyServiceCall,
                    "fail every call of a service, not only the first three with the same arguments in a hook");
  command->add_flag("--json", options.json, "print the results as JSON");
  return command;
}

int runSweepCommand(const SweepCommandOptions& options) {
  refuseSecondStandardInputBoard(options.boardFiles);
  std::vector<std::string> arguments = options.boardFiles;
  // How `peiboard boot` names each board: as the command got it, a library board by
  // its name.
  std::vector<std::string> names = options.boardFiles;
  if (options.library) {
    // A library board named among the arguments is swept once.
    auto named = [&](const std::filesystem::path& file) {
      // With an error code, a path that cannot be compared counts as a different file instead of
      // throwing.
      std::error_code error;
      return std::any_of(options.boardFiles.begin(), options.boardFiles.end(), [&](const std::string& argument) {
        return std::filesystem::equivalent(boardFile(argument), file, error);
      });
    };
    for (const auto& file : libraryBoards()) {
      if (!named(file)) {
        // arguments and names grow together, since the sweep loop pairs names[i] with boards[i].
        arguments.push_back(file.string());
        names.push_back(file.stem().string());
      }
    }
  }
  // Also reached when --library yields no board; the empty name then keeps any board name out of
  // bootArguments.
  if (arguments.empty()) {
    arguments.push_back("");
    names.push_back("");
  }
  std::vector<sim::Board> boards;
  boards.reserve(arguments.size());
  std::vector<CommandFile> inputs;
  for (const std::string& argument : arguments) {
    boards.push_back(loadBoard(argument, options.settings));
    for (CommandFile& input : boardInputs(boards.back())) {
      inputs.push_back(std::move(input));
    }
  }
  // The command opens no output file, but standard output may be redirected into one of the
  // inputs.
  refuseOutputsOverInputs({}, inputs);
  sim::SweepOptions sweep;
  if (!options.kinds.empty()) {
    // Kinds that are named replace the default set rather than add to it.
    sweep.kinds.clear();
    for (const std::string& kind : options.kinds) {
      sweep.kinds.push_back(sim::kindNamed(kind));
    }
  }
  sweep.jobs = options.jobs;
  sweep.everyI2cByte = !options.firstByteOnly;
  sweep.everyServiceCall = options.everyServiceCall;
  std::vector<sim::SweepResult> results;
  for (size_t i = 0; i < boards.size(); i++) {
    const sim::Board& board = boards[i];
    // sweep is reused, so its arguments start afresh for each board: board x with --set K=V gives
    // x, --set, K=V.
    sweep.bootArguments = names[i].empty() ? std::vector<std::string>{} : std::vector<std::string>{names[i]};
    for (const std::string& setting : options.settings) {
      sweep.bootArguments.insert(sweep.bootArguments.end(), {"--set", setting});
    }
    {
      // The callback refers to progress, so it is valid only in this block; the next pass replaces
      // it before sweeping. Leaving the block clears the line before the report is printed.
      ProgressLine progress("sweep " + board.name, "points");
      sweep.progress = [&](size_t done, size_t total, size_t defects) { progress.update(done, total, defects); };
      results.push_back(sim::sweep(board, sweep));
    }
    if (!options.json) {
      sim::printSweep(std::cout, results.back());
      std::cout << '\n';
    }
  }
  if (options.json) {
    sim::writeJsonSweep(std::cout, results);
  } else if (results.size() > 1) {
    sim::printSweepTotal(std::cout, results);
  }
  for (const sim::SweepResult& result : results) {
    if (result.defects() != 0) {
      return kDefectsFound;
    }
  }
  return 0;
}

}  // namespace peiboard
