// The DWARF line table of a PE32 image linked with its debug information: the source
// file and line the compiler recorded for each address of the code. It decodes the
// line programs of .debug_line (versions 2 to 5) and, for the files named relative to
// the compilation directory, each unit's DW_AT_comp_dir from .debug_info.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct LineRow {
  uint32_t address;  // as the DWARF gives it: the image's preferred base plus the RVA
  uint32_t file;     // index in LineTable::files
  uint32_t line;     // 0: code the compiler gave no line
  bool endSequence;  // the first address after a sequence; file and line mean nothing
};

struct LineTable {
  std::vector<std::string> files;  // absolute paths (comp_dir, directory, name), each once
  std::vector<LineRow> rows;       // sequence after sequence, each ending in its endSequence row
};

// The line table of the image. Throws ImageError when the image has no .debug_line or
// its DWARF cannot be decoded.
LineTable decodeLineTable(std::span<const uint8_t> image);

}  // namespace sim
