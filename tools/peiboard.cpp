// peiboard: boots a simulated board with the module's own code and reports what the
// firmware did.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "BootCommand.h"
#include "DiffCommand.h"
#include "Differential.h"
#include "ExitStatus.h"
#include "ImageCommand.h"
#include "ListCommands.h"
#include "Outputs.h"
#include "SweepCommand.h"
#include "TraceCommand.h"
#include "Version.h"
#include "base/InputFile.h"
#include "base/Outcome.h"
#include "base/Text.h"
#include "board/BoardFile.h"
#include "trace/TracePrinting.h"

namespace {

// Bad input of any kind: one line "peiboard: ..." on stderr, exit status 2.
int badInput(const std::string& message) {
  std::cerr << "peiboard: " << message << '\n';
  return peiboard::kBadInput;
}

}  // namespace

// Outside the handlers below only the command line is declared, which throws on a defect
// of this program (a name given twice), not on any input.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  peiboard::checkStandardOutputAtExit();
  CLI::App app{"peiboard: boots a simulated board with the board-support PEI module's own code"};
  app.require_subcommand(1);
  app.set_version_flag("--version", peiboard::versionText);

  peiboard::BootOptions bootOptions;
  CLI::App* bootCommand = peiboard::addBootCommand(app, bootOptions);

  std::string boardsFolder;
  CLI::App* boardsCommand = peiboard::addBoardsCommand(app, boardsFolder);

  CLI::App* keysCommand = peiboard::addKeysCommand(app);

  peiboard::SweepCommandOptions sweepOptions;
  CLI::App* sweepCommand = peiboard::addSweepCommand(app, sweepOptions);

  std::string imageFile;
  CLI::App* imageCommand = peiboard::addImageCommand(app, imageFile);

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
      return peiboard::runBootCommand(bootOptions);
    }
    if (*differential.command) {
      return runDifferentialCommand(differential);
    }
    if (*sweepCommand) {
      return peiboard::runSweepCommand(sweepOptions);
    }
    if (*boardsCommand) {
      return peiboard::runBoardsCommand(boardsFolder);
    }
    if (*keysCommand) {
      return peiboard::runKeysCommand();
    }
    if (*imageCommand) {
      return peiboard::runImageCommand(imageFile);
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
  } catch (const peiboard::OutputError& error) {
    std::cerr << "peiboard: " << error.what() << '\n';
    return peiboard::kWriteFailed;
  } catch (const sim::BenchError& error) {
    std::cerr << "peiboard: the bench stopped: " << error.what() << '\n';
    return peiboard::kBenchFailed;
  } catch (const std::exception& error) {
    std::cerr << "peiboard: the bench failed: " << error.what() << '\n';
    return peiboard::kBenchFailed;
  }
  return 0;
}
