/*
 * Turns TOML nodes, and the pieces of keys and list entries, into plain C++ values. A failed check
 * calls ValueOrigin::fail, which throws through refuseSetting, so the code after a kind check can
 * dereference the node's value. textList, hexBytes and word rely on text to refuse what is not a
 * string.
 */
#include "board/KeyValues.h"

#include <exception>
#include <sstream>

#include "board/BoardFile.h"

namespace sim {

void ValueOrigin::fail(const std::string& problem) const { refuseSetting(where(), key, problem); }

uint64_t integer(const toml::node& node, const ValueOrigin& origin, uint64_t minimum, uint64_t maximum) {
  // The kind first: asked for an integer, the parser converts a float without a range
  // check (5e85 would be undefined).
  if (!node.is_integer()) {
    origin.fail("expected an integer");
  }
  int64_t value = *node.value<int64_t>();
  // Negative values are refused before the cast counts, since -1 would become 2^64 - 1. With a
  // maximum of 7, the value 9 gives "value 9 out of range 0..7".
  if (value < 0 || static_cast<uint64_t>(value) < minimum || static_cast<uint64_t>(value) > maximum) {
    std::ostringstream text;
    text << "value " << value << " out of range " << minimum << ".." << maximum;
    origin.fail(text.str());
  }
  return static_cast<uint64_t>(value);
}

bool boolean(const toml::node& node, const ValueOrigin& origin) {
  if (!node.is_boolean()) {
    origin.fail("expected true or false");
  }
  return *node.value<bool>();
}

std::string text(const toml::node& node, const ValueOrigin& origin) {
  if (!node.is_string()) {
    origin.fail("expected a string");
  }
  return *node.value<std::string>();
}

std::vector<std::string> textList(const toml::node& node, const ValueOrigin& origin, const std::string& what) {
  const toml::array* list = node.as_array();
  if (list == nullptr) {
    origin.fail("expected a list of " + what);
  }
  std::vector<std::string> items;
  for (const toml::node& item : *list) {
    // Items share the list's origin, so a bad one is reported under the key and line of the list.
    items.push_back(text(item, origin));
  }
  return items;
}

std::string word(const toml::node& node, const ValueOrigin& origin) {
  if (node.is_integer()) {
    // The text is decimal whatever form the file used: 0x10 becomes "16".
    return std::to_string(*node.value<int64_t>());
  }
  return text(node, origin);
}

std::vector<uint8_t> hexBytes(const toml::node& node, const ValueOrigin& origin) {
  std::string digits;
  for (char c : text(node, origin)) {
    // Separators drop out wherever they stand, so "5A:0f" and "5 A0f" both give the bytes 0x5A and
    // 0x0F.
    if (c != ' ' && c != ':' && c != '_') {
      digits += c;
    }
  }
  if (digits.size() % 2 != 0 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    origin.fail("expected hex bytes, two digits each");
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

uint64_t keyNumber(const std::string& suffix, const ValueOrigin& origin, uint64_t maximum) {
  size_t used = 0;
  uint64_t value = 0;
  try {
    // used receives the number of characters read: "12x" gives 2 of 3 and is refused below.
    value = std::stoull(suffix, &used, 0);
  } catch (const std::exception&) {
    // Text such as "abc", or a number too large for 64 bits, ends up here; 0 differs from its
    // length, so the check below refuses it.
    used = 0;
  }
  if (used != suffix.size() || value > maximum) {
    origin.fail("'" + suffix + "' is not a number from 0 to " + std::to_string(maximum));
  }
  return value;
}

}  // namespace sim
