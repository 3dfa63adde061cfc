// Text helpers the bench's descriptions and reports share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// printf into a string; a text longer than 255 characters is cut there.
template <typename... Values>
std::string format(const char* pattern, Values... values) {
  char text[256];
  int n = std::snprintf(text, sizeof text, pattern, values...);
  return std::string(text, static_cast<size_t>(std::clamp<int>(n, 0, sizeof text - 1)));
}

enum class HexCase { Upper, Lower };

// The value in hex digits, at least `digits` of them, with no prefix: upper case as in a
// register's name (REG_0B), lower case as in the bytes of an I2C frame.
inline std::string hexDigits(uint64_t value, int digits, HexCase letters = HexCase::Upper) {
  char text[24];
  std::snprintf(text, sizeof text, letters == HexCase::Upper ? "%0*llX" : "%0*llx", digits,
                static_cast<unsigned long long>(value));
  return text;
}

// "0x" and the value in upper-case hex digits, at least `digits` of them.
inline std::string hex(uint64_t value, int digits = 0) { return "0x" + hexDigits(value, digits); }

// "0x" and the value in lower-case hex digits, at least `digits` of them, as the I2C
// model's events, service calls' details in the trace and the timeline's values give it.
inline std::string lowerHex(uint64_t value, int digits = 0) { return "0x" + hexDigits(value, digits, HexCase::Lower); }

// Virtual nanoseconds as microseconds with three decimals, exactly: "1234.567 us".
inline std::string microseconds(uint64_t ns) {
  return format("%llu.%03u us", static_cast<unsigned long long>(ns / 1000), static_cast<unsigned>(ns % 1000));
}

// The value in decimal with a comma between each three digits: 33,554,432.
inline std::string thousands(uint64_t value) {
  std::string digits = std::to_string(value);
  for (size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, ",");
  }
  return digits;
}

// "1 wait", "3 waits": a count with its noun, plural unless it is one.
inline std::string counted(uint64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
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

// The text whole when it is short, else its start, an ellipsis and its length: a
// message quotes what it was given without echoing a megabyte of it.
inline std::string abridged(std::string_view text) {
  constexpr size_t kLongest = 80, kShown = 60;
  if (text.size() <= kLongest) {
    return std::string(text);
  }
  return std::string(text.substr(0, kShown)) + "... (" + thousands(text.size()) + " characters)";
}

// " (did you mean 'NAME'?)" for the one of the names nearest the word, when it is near
// enough (a few letters left out, added or changed) to be a typo of it; else "". The
// cost is bounded: a word longer than any name a typo is looked for in gets no answer,
// and a name is given up as soon as it cannot come nearer than the best so far.
inline std::string didYouMean(std::string_view word, const std::vector<std::string>& names) {
  constexpr size_t kLongestTypo = 128;
  if (word.size() > kLongestTypo) {
    return "";
  }
  // The edit distance of a and b, or `limit` when it is `limit` or more.
  auto distance = [](std::string_view a, std::string_view b, size_t limit) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) {
      row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
      size_t diagonal = row[0];
      row[0] = i;
      size_t nearest = row[0];
      for (size_t j = 1; j <= b.size(); j++) {
        size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = above;
        nearest = std::min(nearest, row[j]);
      }
      // No later row is below this one's least entry.
      if (nearest >= limit) {
        return limit;
      }
    }
    return std::min(row[b.size()], limit);
  };
  const std::string* nearest = nullptr;
  size_t best = std::max<size_t>(2, word.size() / 4) + 1;
  for (const std::string& name : names) {
    // The distance is at least the difference of the lengths.
    if (std::max(word.size(), name.size()) - std::min(word.size(), name.size()) >= best) {
      continue;
    }
    if (size_t d = distance(word, name, best); d < best) {
      best = d;
      nearest = &name;
    }
  }
  return nearest ? " (did you mean '" + *nearest + "'?)" : "";
}

}  // namespace sim
