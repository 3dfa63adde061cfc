// peiboard: boots a simulated board with the module's own code and reports what the
// firmware did.

#include <CLI/CLI.hpp>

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

// The command the first word names, or nothing when it names none.
const CLI::App* commandNamed(const CLI::App& app, const std::string& name) {
  for (const CLI::App* command : app.get_subcommands({})) {
    if (command->get_name() == name) {
      return command;
    }
  }
  return nullptr;
}

std::vector<std::string> commandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) {
    names.push_back(command->get_name());
  }
  return names;
}

// The long names of the command's options: "--json", "--verbose". (A one-letter option
// mistyped is any other letter: no name is nearer than another.)
std::vector<std::string> longOptionNames(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      names.push_back("--" + name);
    }
  }
  return names;
}

// What a parse error of the command line says: CLI11's message, the option that a
// mistyped one was meant to be, and the help that lists the right ones.
std::string parseErrorMessage(const CLI::App& app, const CLI::App* command, const CLI::ParseError& error) {
  std::string message = error.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr && command != nullptr) {
    for (const std::string& word : app.remaining(true)) {
      if (word.starts_with("-")) {
        message += sim::didYouMean(word.substr(0, word.find('=')), longOptionNames(*command));
        break;
      }
    }
  }
  return message + (command ? " (peiboard " + command->get_name() + " --help)" : " (peiboard --help)");
}

// `peiboard help [COMMAND]`: the help `--help` prints, of the command or of peiboard.
// (Made by the formatter itself: App::help would give the help of `help`, the command
// being run.)
int runHelpCommand(const CLI::App& app, const std::string& name) {
  const CLI::App* command = name.empty() ? &app : commandNamed(app, name);
  if (command == nullptr) {
    return badInput("help: no command '" + name + "'" + sim::didYouMean(name, commandNames(app)) +
                    " (peiboard help lists the commands)");
  }
  std::string usage = name.empty() ? app.get_name() : app.get_name() + " " + name;
  std::cout << command->get_formatter()->make_help(command, usage, CLI::AppFormatMode::Normal);
  return 0;
}

}  // namespace

// Outside the handlers below only the command line is declared, which throws on a defect
// of this program (a name given twice), not on any input.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  peiboard::checkStandardOutputAtExit();
  // Named, so that the usage lines and the man page made from them say "peiboard" and
  // not the path the program was started by.
  CLI::App app{"peiboard: boots a simulated board with the board-support PEI module's own code", "peiboard"};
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

  std::string helpTopic;
  CLI::App* helpCommand =
      app.add_subcommand("help", "print the help of a command (peiboard help COMMAND) or of peiboard");
  helpCommand->add_option("command", helpTopic, "the command");

  // A first word that is no command is named as such, not as an unexpected argument.
  const CLI::App* command = argc > 1 ? commandNamed(app, argv[1]) : nullptr;
  if (argc > 1 && argv[1][0] != '-' && command == nullptr) {
    return badInput(std::string("unknown command '") + argv[1] + "'" + sim::didYouMean(argv[1], commandNames(app)) +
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
    return badInput(parseErrorMessage(app, command, error));
  }
  if (*helpCommand) {
    return runHelpCommand(app, helpTopic);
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
