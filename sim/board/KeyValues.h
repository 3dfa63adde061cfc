// The value parsers of the board keys: each reads the TOML value of one key and returns
// it, or refuses it with a message that names the file, the line and the key.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// Where a value came from, for the messages about it.
struct ValueOrigin {
  std::string file;
  std::filesystem::path folder;  // relative paths in a value are taken from here
  std::string key;
  int line = 0;

  // "FILE:LINE", or "--set".
  std::string where() const { return line > 0 ? file + ':' + std::to_string(line) : file; }
  // Throws the BoardError "WHERE: key 'KEY': PROBLEM".
  [[noreturn]] void fail(const std::string& problem) const;
};

// An integer from minimum to maximum; the message of a refusal gives the range.
uint64_t integer(const toml::node& node, const ValueOrigin& origin, uint64_t minimum, uint64_t maximum);
// An integer from 0 to maximum.
inline uint64_t integer(const toml::node& node, const ValueOrigin& origin, uint64_t maximum) {
  return integer(node, origin, 0, maximum);
}

// An integer that fits T.
template <typename T>
T integerOf(const toml::node& node, const ValueOrigin& origin) {
  return static_cast<T>(integer(node, origin, std::numeric_limits<T>::max()));
}

bool boolean(const toml::node& node, const ValueOrigin& origin);

std::string text(const toml::node& node, const ValueOrigin& origin);

// A list of strings; `what` says what each is, for the message.
std::vector<std::string> textList(const toml::node& node, const ValueOrigin& origin, const std::string& what);

// A string, or an integer written as one (pmic.type = 5 and = "none").
std::string word(const toml::node& node, const ValueOrigin& origin);

// The result of the choice the value names.
template <typename T>
T choice(const toml::node& node, const ValueOrigin& origin, std::initializer_list<std::pair<const char*, T>> choices) {
  std::string value = word(node, origin);
  std::string names;
  for (const auto& [name, result] : choices) {
    if (value == name) {
      return result;
    }
    names += names.empty() ? name : std::string(", ") + name;
  }
  origin.fail("'" + value + "' is not one of " + names);
}

// Bytes written as a string of hex digits, two to a byte; spaces, ':' and '_' may
// separate them.
std::vector<uint8_t> hexBytes(const toml::node& node, const ValueOrigin& origin);

// The number after a key prefix (setup.0x1EA, pmic.registers.0x2F) or in an entry of a
// list ("Stall@2"): decimal, hex after 0x, octal after a leading 0.
uint64_t keyNumber(const std::string& suffix, const ValueOrigin& origin, uint64_t maximum);

}  // namespace sim
