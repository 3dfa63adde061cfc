#include "ListCommands.h"

#include <cstdio>

#include "Library.h"
#include "board/BoardFile.h"

namespace peiboard {

CLI::App* addBoardsCommand(CLI::App& app, std::string& folder) {
  folder = boardLibraryFolder().string();
  CLI::App* command = app.add_subcommand("boards", "list the boards of the scenario library");
  command->add_option("folder", folder, "folder of board descriptions");
  return command;
}

int runBoardsCommand(const std::string& folder) {
  for (const auto& file : libraryBoards(folder)) {
    sim::Board board = sim::loadBoardFile(file.string());
    std::printf("%-28s %s\n", file.stem().string().c_str(), board.description.c_str());
  }
  return 0;
}

CLI::App* addKeysCommand(CLI::App& app) {
  return app.add_subcommand("keys", "list the keys a board description may use");
}

int runKeysCommand() {
  for (const sim::BoardKey& key : sim::boardKeys()) {
    std::printf("%-34s %s\n", (key.name.back() == '.' ? key.name + "*" : key.name).c_str(), key.help.c_str());
  }
  return 0;
}

}  // namespace peiboard
