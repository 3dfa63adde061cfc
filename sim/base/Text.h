// Text helpers the bench's descriptions and reports share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// "0x" and the value in upper-case hex digits, at least `digits` of them.
inline std::string hex(uint64_t value, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// The value in decimal with a comma between each three digits: 33,554,432.
inline std::string thousands(uint64_t value) {
  std::string digits = std::to_string(value);
  for (size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, ",");
  }
  return digits;
}

// A UTF-16 name (a variable's) as ASCII text, '?' for any other character.
inline std::string narrow(std::u16string_view text) {
  std::string ascii;
  ascii.reserve(text.size());
  for (char16_t c : text) {
    ascii += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return ascii;
}

// " (did you mean 'NAME'?)" for the one of the names nearest the word, when it is near
// enough (a few letters left out, added or changed) to be a typo of it; else "".
inline std::string didYouMean(std::string_view word, const std::vector<std::string>& names) {
  auto distance = [](std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) {
      row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); j++) {
        size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  const std::string* nearest = nullptr;
  size_t best = std::max<size_t>(2, word.size() / 4) + 1;
  for (const std::string& name : names) {
    if (size_t d = distance(word, name); d < best) {
      best = d;
      nearest = &name;
    }
  }
  return nearest ? " (did you mean '" + *nearest + "'?)" : "";
}

}  // namespace sim
