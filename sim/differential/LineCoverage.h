// Which source lines of the shipped image the emulated boots executed, from the line
// table of its debug image (the same code, linked with DWARF), written in lcov's
// tracefile format for genhtml. A line's count is the number of boots that executed
// any address the line table gives it; a function's, the boots that reached it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "differential/Coverage.h"
#include "emu/ModuleImage.h"

namespace sim {

class LineCoverage {
 public:
  struct Line {
    uint32_t file;  // index in files()
    uint32_t line;
    std::vector<AddressRange> code;  // [start, end) RVAs
    size_t boots = 0;                // that executed some of its code
  };

  // The line table of the debug image, checked against the image's code. Throws
  // InputFileError when the file cannot be read, ImageError when it has no line table
  // or its executable sections are not the image's.
  LineCoverage(const std::string& debugImage, const ModuleImage& image);

  void add(const BootCoverage& coverage);

  const std::vector<std::string>& files() const { return files_; }
  const std::vector<Line>& lines() const { return lines_; }

  // A record per source file: SF, its functions (FN, FNDA, FNF, FNH, each function of
  // `functions` under its first name at the line of its first address) and its lines
  // (DA, LF, LH), then end_of_record.
  void writeLcov(std::ostream& out, const ImageCoverage& functions) const;

 private:
  // The line whose code holds the RVA, if any.
  const Line* lineAt(uint32_t rva) const;

  std::vector<std::string> files_;
  std::vector<Line> lines_;                            // by file, then line
  std::vector<std::pair<AddressRange, size_t>> rows_;  // each row's code and line, by address
};

}  // namespace sim
