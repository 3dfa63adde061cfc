// Board descriptions in TOML: a file, and KEY=VALUE overrides from the command line,
// with the same dotted key names (docs/boards.md).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/Board.h"

namespace sim {

// Bad input: the message names the file, the line and the key.
class BoardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The default board with the file's keys applied. Relative paths in the file (a
// flash image) are taken from the file's folder.
Board loadBoardFile(const std::string& path);
// The board descriptions (*.toml) of a folder, by name.
std::vector<std::filesystem::path> libraryBoards(const std::string& folder);
// The same from the text of a description: source names it in messages, and relative
// paths in it are taken from folder.
Board parseBoardText(std::string_view text, const std::string& source, const std::filesystem::path& folder);

// Applies one KEY=VALUE; the value is written as in a TOML file (numbers in any TOML
// form, true/false, quoted or bare words).
void applyBoardSetting(Board& board, const std::string& assignment);

// Every key a description may use, with what it sets, for the documentation and
// for `peiboard keys`.
struct BoardKey {
  std::string name;
  std::string help;
};
std::vector<BoardKey> boardKeys();

}  // namespace sim
