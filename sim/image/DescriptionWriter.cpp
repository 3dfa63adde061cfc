/*
 * Lays out description lines by nesting depth and turns numeric fields into names through tables
 * that the callers pass in.
 */
#include "image/DescriptionWriter.h"

#include "base/Text.h"

namespace sim {

void DescriptionWriter::line(const std::string& text) { text_ << std::string(2 * depth_, ' ') << text << '\n'; }

void DescriptionWriter::field(std::string_view label, const std::string& value) {
  // The label "name" gets 14 spaces to reach column 18; a label of 18 characters or more still
  // gets one.
  line(std::string(label) + std::string(label.size() < kLabelWidth ? kLabelWidth - label.size() : 1, ' ') + value);
}

const char* nameOf(std::span<const NamedValue> table, uint32_t value) {
  for (const NamedValue& entry : table) {
    if (entry.value == value) {
      return entry.name;
    }
  }
  return nullptr;
}

std::string valueAndName(std::span<const NamedValue> table, uint32_t value, int digits) {
  const char* name = nameOf(table, value);
  return name ? std::string(name) + " (" + hex(value, digits) + ")" : hex(value, digits) + " (unknown)";
}

std::string flagNames(std::span<const NamedValue> table, uint32_t value) {
  std::string names;
  for (const NamedValue& flag : table) {
    // Bits that the table does not list are passed over without a trace.
    if (value & flag.value) {
      names += (names.empty() ? "" : ", ") + std::string(flag.name);
    }
  }
  return names;
}

std::string flags(std::span<const NamedValue> table, uint32_t value, int digits) {
  std::string names = flagNames(table, value);
  // The number is always printed, so bits without a name still show.
  return names.empty() ? hex(value, digits) : hex(value, digits) + " (" + names + ")";
}

std::string validity(bool valid) { return valid ? "valid" : "invalid"; }

}  // namespace sim
