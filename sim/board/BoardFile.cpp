/*
 * Builds a Board by laying TOML settings over defaultBoard(), so a key left out keeps its default.
 * Text from a file or standard input passes a size bound, an ASCII check and the TOML parser
 * before applyTable walks it and hands each recognised key to its rule. A single KEY=VALUE reaches
 * the same rules through applyBoardSetting. Both routes record where a key was set in
 * Board::settingOrigins, which settingOrigin searches later so that a message can point to the
 * source of a value.
 */
#include "board/BoardFile.h"

#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>

#include "base/InputFile.h"
#include "base/ProgramFiles.h"
#include "base/Text.h"
#include "board/KeyRules.h"

namespace sim {

namespace {

// A board description is a page of text.
constexpr uintmax_t kLargestDescription = 1 << 20;

// Every key, area by area, in the order `peiboard keys` lists them.
const std::vector<KeyRule>& keyRules() {
  // Built once, on the first call, and not changed afterwards, so the pointers ruleFor returns
  // stay valid.
  static const std::vector<KeyRule> rules = [] {
    std::vector<KeyRule> all;
    for (auto area :
         {bootKeys, wakeKeys, pmicKeys, memoryKeys, variableKeys, flashKeys, engineKeys, otherModuleKeys, processorKeys,
          rtcKeys, gdtKeys, smbusKeys, messageBusKeys, serviceKeys, faultKeys, benchKeys, callKeys}) {
      std::vector<KeyRule> keys = area();
      all.insert(all.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
    }
    return all;
  }();
  return rules;
}

const KeyRule* ruleFor(const std::string& key) {
  for (const KeyRule& rule : keyRules()) {
    std::string name = rule.name;
    // A rule name ending in a dot is a prefix and needs something after it: "pmic.registers."
    // takes pmic.registers.0x2F but not the bare prefix. Other names must equal the whole key. The
    // first match wins, so the order of the rules counts where two could match.
    if (name.back() == '.' ? key.size() > name.size() && key.compare(0, name.size(), name) == 0 : key == name) {
      return &rule;
    }
  }
  return nullptr;
}

// "no such key", with the key a typo meant: a key of a prefix rule keeps its suffix
// (pmic.registrs.0x2F, pmic.registers.0x2F).
std::string noSuchKey(const std::string& key) {
  std::vector<std::string> names;
  for (const KeyRule& rule : keyRules()) {
    std::string name = rule.name;
    // Adding the key's own suffix keeps it out of the edit distance, which then measures only the
    // misspelt prefix. A key without a dot is appended whole, as npos + 1 wraps to 0.
    names.push_back(name.back() == '.' ? name + key.substr(key.rfind('.') + 1) : name);
  }
  return "no such key" + didYouMean(key, names) + " (see " + documentFile("boards.md") + " or peiboard keys)";
}

// The TOML parser misreads some non-ASCII characters (it reaches a point its code
// declares unreachable); no key or value of a board needs one.
const char* const kAsciiOnly = "a board description is ASCII text";

std::string_view::iterator firstNonAscii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and never
  // reach 0x80.
  return std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// A table either names a key itself or holds more keys.
void applyTable(Board& board, const toml::table& table, const std::string& prefix, ValueOrigin origin) {
  for (const auto& [name, node] : table) {
    origin.key = prefix + std::string(name.str());
    origin.line = static_cast<int>(node.source().begin.line);
    // The rule is looked up before the node is tried as a table, so a rule can take a whole table
    // as its value.
    if (const KeyRule* rule = ruleFor(origin.key)) {
      rule->apply(board, node, origin);
      board.settingOrigins[origin.key] = origin.where();
    } else if (const toml::table* inner = node.as_table()) {
      applyTable(board, *inner, origin.key + ".", origin);
    } else {
      origin.fail(noSuchKey(origin.key));
    }
  }
}

}  // namespace

Board loadBoardFile(const std::string& path) {
  std::string text;
  try {
    text = readInputFile(path, kLargestDescription);
  } catch (const InputFileError& error) {
    throw BoardError(error.what());
  }
  Board board = parseBoardText(text, path, std::filesystem::path(path).parent_path());
  board.file = path;
  return board;
}

Board loadBoardStandardInput() {
  std::string text;
  try {
    text = readStandardInput(kLargestDescription);
  } catch (const InputFileError& error) {
    throw BoardError(error.what());
  }
  return parseBoardText(text, "<stdin>", {});
}

void refuseSetting(const std::string& where, const std::string& key, const std::string& problem) {
  throw BoardError(where + ": key '" + abridged(key) + "': " + problem);
}

// Looks for the key as written first, then for a key with the same prefix and an equal number; the
// result carries the spelling that was used in the description.
SettingOrigin settingOrigin(const Board& board, const std::string& key) {
  if (auto at = board.settingOrigins.find(key); at != board.settingOrigins.end()) {
    return {at->second, key};
  }
  // A numbered key may have been written in another base: pmic.registers.47 is
  // pmic.registers.0x2F.
  size_t dot = key.rfind('.');
  auto number = [](const std::string& digits) -> std::optional<uint64_t> {
    size_t used = 0;
    try {
      // Base 0 reads 0x2F as hex, 47 as decimal and a leading 0 as octal. The length check rejects
      // trailing text, so 12xyz is no number.
      uint64_t value = std::stoull(digits, &used, 0);
      return used == digits.size() ? std::optional(value) : std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  if (std::optional<uint64_t> wanted = dot == std::string::npos ? std::nullopt : number(key.substr(dot + 1))) {
    for (const auto& [written, where] : board.settingOrigins) {
      // The prefix is compared first, dot included; a shorter key fails there, before substr could
      // throw for a start past its end.
      if (written.compare(0, dot + 1, key, 0, dot + 1) == 0 && number(written.substr(dot + 1)) == wanted) {
        return {where, written};
      }
    }
  }
  return {"the board", key};
}

Board parseBoardText(std::string_view text, const std::string& source, const std::filesystem::path& folder) {
  Board board = defaultBoard();
  // The name is the file name without its extension: boards/demo.toml gives demo.
  board.name = std::filesystem::path(source).stem().string();
  ValueOrigin origin{source, folder, "", 0};
  if (auto at = firstNonAscii(text); at != text.end()) {
    throw BoardError(source + ':' + std::to_string(std::count(text.begin(), at, '\n') + 1) + ": " + kAsciiOnly);
  }
  toml::table table;
  try {
    table = toml::parse(text, source);
  } catch (const toml::parse_error& error) {
    std::ostringstream message;
    message << source << ':' << error.source().begin.line << ": " << error.description();
    throw BoardError(message.str());
  }
  applyTable(board, table, "", origin);
  return board;
}

void applyBoardSetting(Board& board, const std::string& assignment, const std::string& option) {
  size_t equals = assignment.find('=');
  // Without an equals sign substr takes the whole text, so the failure still has something to name
  // as the key.
  ValueOrigin origin{option, std::filesystem::current_path(), assignment.substr(0, equals), 0};
  if (equals == std::string::npos || equals == 0) {
    origin.fail("expected KEY=VALUE");
  }
  const KeyRule* rule = ruleFor(origin.key);
  if (rule == nullptr) {
    origin.fail(noSuchKey(origin.key));
  }
  std::string value = assignment.substr(equals + 1);
  if (std::string_view text = value; firstNonAscii(text) != text.end()) {
    origin.fail(kAsciiOnly);
  }
  toml::table parsed;
  try {
    // Parsing the value as the right side of an assignment lets TOML choose its type: 5 is an
    // integer, true a boolean, [1, 2] an array.
    parsed = toml::parse("value = " + value);
  } catch (const toml::parse_error&) {
    // A bare word such as s3 or none is taken as a string.
    parsed = toml::table{{"value", value}};
  }
  rule->apply(board, *parsed.get("value"), origin);
  // Setting the same key again replaces this entry, so messages name the latest place.
  board.settingOrigins[origin.key] = origin.where();
}

std::vector<BoardKey> boardKeys() {
  std::vector<BoardKey> keys;
  for (const KeyRule& rule : keyRules()) {
    // Prefix rules appear with their trailing dot, which shows that a suffix must follow.
    keys.push_back({rule.name, rule.help});
  }
  return keys;
}

}  // namespace sim
