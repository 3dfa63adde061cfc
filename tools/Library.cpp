/*
 * Turns a command's board argument into a checked sim::Board. loadBoard takes the default board,
 * standard input or a file, and boardFile resolves a bare name against the stems libraryBoards
 * finds. The library folder comes from the installed data when it is there, else from a path fixed
 * at build time.
 */
#include "Library.h"

#include <algorithm>

#include "BoardCheck.h"
#include "base/ProgramFiles.h"
#include "base/Text.h"
#include "board/BoardFile.h"

namespace peiboard {

std::optional<std::filesystem::path> installedDataFolder() { return sim::installedFolder("share/peiboard"); }

std::string moduleImageFile() {
  std::optional<std::filesystem::path> installed = installedDataFolder();
  return installed ? (*installed / "peiboard.efi").string() : PEIBOARD_IMAGE_FILE;
}

std::filesystem::path boardLibraryFolder() {
  std::error_code error;
  if (std::optional<std::filesystem::path> data = installedDataFolder();
      data && std::filesystem::is_directory(*data / "boards", error)) {
    return *data / "boards";
  }
  return PEIBOARD_BOARDS_DIR;
}

std::vector<std::filesystem::path> libraryBoards(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  try {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() == ".toml") {
        files.push_back(entry.path());
      }
    }
  } catch (const std::filesystem::filesystem_error& error) {
    throw sim::BoardError(folder.string() + ": " + error.code().message());
  }
  // Directory iteration has no specified order, so the sort keeps listings the same from run to
  // run.
  std::sort(files.begin(), files.end());
  return files;
}

std::string boardFile(const std::string& argument) {
  std::error_code error;
  // An existing file wins over a library board of the same name. An argument with a slash or
  // ending in .toml is returned even when nothing is there, so a mistyped path is never looked up
  // as a name.
  if (std::filesystem::exists(argument, error) || argument.find('/') != std::string::npos ||
      argument.ends_with(".toml")) {
    return argument;
  }
  std::vector<std::string> names;
  for (const std::filesystem::path& file : libraryBoards()) {
    if (file.stem() == argument) {
      return file.string();
    }
    names.push_back(file.stem().string());
  }
  throw sim::BoardError(argument + ": no such file, and no library board of that name" +
                        sim::didYouMean(argument, names) + " (peiboard boards lists them)");
}

void refuseSecondStandardInputBoard(const std::vector<std::string>& arguments) {
  if (std::count(arguments.begin(), arguments.end(), kStandardInputBoard) > 1) {
    throw sim::BoardError(std::string(kStandardInputBoard) +
                          " given twice: standard input holds one board description");
  }
}

namespace {

// diff's second board is its first when only one is given: both read the one text.
const sim::Board& standardInputBoard() {
  // Standard input can be read only once, so the first call keeps the board. Callers copy it, and
  // the settings of one board do not reach the other.
  static const sim::Board board = sim::loadBoardStandardInput();
  return board;
}

sim::Board describedBoard(const std::string& argument) {
  if (argument.empty()) {
    return sim::defaultBoard();
  }
  if (argument == kStandardInputBoard) {
    return standardInputBoard();
  }
  return sim::loadBoardFile(boardFile(argument));
}

}  // namespace

sim::Board loadBoard(const std::string& argument, const std::vector<std::string>& settings, const std::string& option) {
  sim::Board board = describedBoard(argument);
  // Cleared before the settings, so it overrides the description but not what a setting writes.
  // The check comes last and sees only the final combination, not the states between settings.
  board.strict = false;
  for (const std::string& setting : settings) {
    sim::applyBoardSetting(board, setting, option);
  }
  sim::checkBoard(board);
  return board;
}

}  // namespace peiboard
