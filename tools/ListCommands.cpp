/*
 * Registers and prints the two listings, one line per entry on standard output. Boards are loaded
 * one at a time as they are printed, so an exception from a load ends the list after the earlier
 * lines.
 */
#include "ListCommands.h"

#include <cstdio>
#include <filesystem>

#include "Library.h"
#include "board/BoardFile.h"

namespace peiboard {

CLI::App* addBoardsCommand(CLI::App& app, std::string& folder) {
  CLI::App* command = app.add_subcommand("boards", "list the boards of the scenario library");
  command->add_option("folder", folder,
                      "folder of board descriptions: each is listed by its path, which the commands take in place "
                      "of a library name");
  return command;
}

int runBoardsCommand(const std::string& folder) {
  // A library board is named as the commands find it; a board of another folder by its path.
  std::error_code error;
  // With the error code, a folder that cannot be compared counts as not the library instead of
  // throwing here; libraryBoards then reports one it cannot open.
  bool library = folder.empty() || std::filesystem::equivalent(folder, boardLibraryFolder(), error);
  for (const auto& file : libraryBoards(folder.empty() ? boardLibraryFolder() : std::filesystem::path(folder))) {
    sim::Board board = sim::loadBoardFile(file.string());
    std::string name = library ? file.stem().string() : file.string();
    std::printf("%-28s %s\n", name.c_str(), board.description.c_str());
  }
  return 0;
}

CLI::App* addKeysCommand(CLI::App& app) {
  return app.add_subcommand("keys", "list the keys a board description may use");
}

int runKeysCommand() {
  for (const sim::BoardKey& key : sim::boardKeys()) {
    // A name ending in a dot is a prefix: "a." prints as "a.*". back() needs a name that is not
    // empty.
    std::printf("%-34s %s\n", (key.name.back() == '.' ? key.name + "*" : key.name).c_str(), key.help.c_str());
  }
  return 0;
}

}  // namespace peiboard
