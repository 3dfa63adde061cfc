// The text of an image description as it is written, one indentation step per nesting
// level, with the problems found on the way; and the names it gives values and flags.
#pragma once

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class DescriptionWriter {
 public:
  void line(const std::string& text);
  // The label, padded to a column, and the value.
  void field(std::string_view label, const std::string& value);
  void problem(const std::string& text) { problems_.push_back(text); }

  std::string text() const { return text_.str(); }
  const std::vector<std::string>& problems() const { return problems_; }

  // The lines written while it lives are one level deeper.
  class Nested {
   public:
    explicit Nested(DescriptionWriter& writer) : writer_(writer) { writer_.depth_++; }
    ~Nested() { writer_.depth_--; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    DescriptionWriter& writer_;
  };

 private:
  static constexpr size_t kLabelWidth = 18;
  std::ostringstream text_;
  std::vector<std::string> problems_;
  int depth_ = 0;
};

// A value or a flag of a field, and its name.
struct NamedValue {
  uint32_t value;
  const char* name;
};

// The name of the value in the table, or null.
const char* nameOf(std::span<const NamedValue> table, uint32_t value);
// "NAME (0x06)", or "0x06 (unknown)".
std::string valueAndName(std::span<const NamedValue> table, uint32_t value, int digits);
// The names of the flags set in value, comma-separated.
std::string flagNames(std::span<const NamedValue> table, uint32_t value);
// "0x40 (checksum)": the value and the names of its set flags.
std::string flags(std::span<const NamedValue> table, uint32_t value, int digits);
// "valid" or "invalid".
std::string validity(bool valid);

}  // namespace sim
