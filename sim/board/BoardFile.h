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
// The same from a description on standard input: messages name "<stdin>", and
// relative paths in it are taken from the current folder.
Board loadBoardStandardInput();
// The same from the text of a description: source names it in messages, and relative
// paths in it are taken from folder.
Board parseBoardText(std::string_view text, const std::string& source, const std::filesystem::path& folder);

// Throws the BoardError "WHERE: key 'KEY': PROBLEM"; where is "FILE:LINE" or "--set".
[[noreturn]] void refuseSetting(const std::string& where, const std::string& key, const std::string& problem);
// Where the board's key was set ("FILE:LINE", "--set"; "the board" for a key no
// description set), and the key as it was written there.
struct SettingOrigin {
  std::string where;
  std::string key;
};
SettingOrigin settingOrigin(const Board& board, const std::string& key);

// Applies one KEY=VALUE; the value is written as in a TOML file (numbers in any TOML
// form, true/false, quoted or bare words). Messages about it name the option that gave
// it ("--set", or diff's "--set-a").
void applyBoardSetting(Board& board, const std::string& assignment, const std::string& option = "--set");

// Every key a description may use, with what it sets, for the documentation and
// for `peiboard keys`.
struct BoardKey {
  std::string name;
  std::string help;
};
std::vector<BoardKey> boardKeys();

}  // namespace sim
