// Text helpers the bench's descriptions and reports share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace sim {

// "0x" and the value in upper-case hex digits, at least `digits` of them.
inline std::string hex(uint64_t value, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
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

}  // namespace sim
