/*
 * Maps executed code addresses back to source lines and reports how many boots reached them. The
 * constructor proves that the debug image holds the same code as the shipped one, then turns its
 * line table into two views: lines_ for counting and printing, rows_ for finding a line by
 * address. Calls to add then raise the lines' counts, one boot at a time, and writeLcov prints the
 * counts reached so far. Addresses are kept as RVAs throughout, so that they compare directly with
 * the boots' executed ranges.
 */
#include "differential/LineCoverage.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "base/InputFile.h"
#include "image/ImageError.h"
#include "image/LineTable.h"
#include "image/Pe32.h"

namespace sim {

namespace {

constexpr uintmax_t kLargestDebugImage = 64 << 20;

// The executable sections of the debug image must be the image's, at the same RVAs, or
// its lines would describe other code.
void requireSameCode(std::span<const uint8_t> debugBytes, const ModuleImage& image, const std::string& path) {
  Pe32Layout debug = decodePe32(debugBytes);
  // Only the shipped image's executable sections are looked for, so data sections may differ and
  // the debug image may hold sections of its own. Name, address and both sizes are compared before
  // the bytes.
  for (const Pe32Section& section : decodePe32(image.bytes).sections) {
    if ((section.characteristics & IMAGE_SCN_MEM_EXECUTE) == 0) {
      continue;
    }
    auto same = std::find_if(debug.sections.begin(), debug.sections.end(), [&](const Pe32Section& s) {
      return s.name == section.name && s.virtualAddress == section.virtualAddress &&
             s.virtualSize == section.virtualSize && s.rawSize == section.rawSize &&
             std::ranges::equal(std::span<const uint8_t>(image.bytes).subspan(section.rawOffset, section.rawSize),
                                debugBytes.subspan(s.rawOffset, s.rawSize));
    });
    if (same == debug.sections.end()) {
      throw ImageError("the debug image " + path + ": its " + section.name + " is not that of " + image.path);
    }
  }
}

// Whether some of [start, end) lies in the merged, sorted ranges.
bool executed(const std::vector<AddressRange>& ranges, AddressRange code) {
  // Ranges ending at or before the code's start cannot overlap it, so only the first one after
  // them needs a look. With [0x10, 0x20) and [0x30, 0x40) executed, code at [0x20, 0x30) skips the
  // first range and fails 0x30 < 0x30: not executed.
  auto after = std::partition_point(ranges.begin(), ranges.end(),
                                    [&](const AddressRange& range) { return range.second <= code.first; });
  return after != ranges.end() && after->first < code.second;
}

}  // namespace

LineCoverage::LineCoverage(const std::string& debugImage, const ModuleImage& image) {
  std::string content = readInputFile(debugImage, kLargestDebugImage);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  requireSameCode(bytes, image, debugImage);
  uint32_t base = decodePe32(bytes).imageBase;
  LineTable table = decodeLineTable(bytes);
  files_ = table.files;

  // A row's code runs up to the next row of its sequence; line 0 is code of no line.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<AddressRange>> code;
  // The last row has no successor to bound it, and writing i + 1 < size also keeps an empty table
  // from wrapping below zero. Of two rows at one address, the earlier covers no bytes and is
  // dropped.
  for (size_t i = 0; i + 1 < table.rows.size(); i++) {
    const LineRow& row = table.rows[i];
    if (!row.endSequence && row.line != 0 && table.rows[i + 1].address > row.address) {
      code[{row.file, row.line}].emplace_back(row.address - base, table.rows[i + 1].address - base);
    }
  }
  if (code.empty()) {
    throw ImageError("the debug image " + debugImage + ": its line table gives no line any code");
  }
  for (auto& [key, ranges] : code) {
    // This must run before the ranges are moved from below. The index stored is lines_.size(), the
    // place the line is about to take.
    for (const AddressRange& range : ranges) {
      rows_.emplace_back(range, lines_.size());
    }
    lines_.push_back({key.first, key.second, mergeRanges(std::move(ranges)), 0});
  }
  std::sort(rows_.begin(), rows_.end());
}

void LineCoverage::add(const BootCoverage& coverage) {
  // A boot adds at most one to a line, however many of the line's ranges it ran, so add must be
  // called once per boot.
  for (Line& line : lines_) {
    if (std::any_of(line.code.begin(), line.code.end(),
                    [&](const AddressRange& code) { return executed(coverage.executed, code); })) {
      line.boots++;
    }
  }
}

const LineCoverage::Line* LineCoverage::lineAt(uint32_t rva) const {
  auto after = std::upper_bound(rows_.begin(), rows_.end(), rva,
                                [](uint32_t value, const auto& row) { return value < row.first.first; });
  if (after == rows_.begin() || rva >= std::prev(after)->first.second) {
    return nullptr;
  }
  return &lines_[std::prev(after)->second];
}

void LineCoverage::writeLcov(std::ostream& out, const ImageCoverage& functions) const {
  // Each function at the line of its first address, in that line's file.
  std::map<uint32_t, std::vector<std::pair<uint32_t, const FunctionCoverage*>>> functionsByFile;
  for (const FunctionCoverage& function : functions.functions()) {
    // A function whose first address has no line is left out of the report, and so out of the FNF
    // and FNH totals.
    if (const Line* line = lineAt(function.rva)) {
      functionsByFile[line->file].emplace_back(line->line, &function);
    }
  }
  std::vector<uint32_t> order(files_.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return files_[a] < files_[b]; });

  for (uint32_t file : order) {
    // Lines come from a map keyed by file and line, so those of one file are adjacent and already
    // ascending: the first one found starts the run that the DA loop walks. A file without code
    // gets no record.
    auto first = std::find_if(lines_.begin(), lines_.end(), [&](const Line& line) { return line.file == file; });
    if (first == lines_.end()) {
      continue;
    }
    out << "TN:\nSF:" << files_[file] << '\n';
    std::vector<std::pair<uint32_t, const FunctionCoverage*>>& inFile = functionsByFile[file];
    // Functions on the same line are ordered by RVA, not by pointer, which keeps the output the
    // same from run to run.
    std::sort(inFile.begin(), inFile.end(), [](const auto& a, const auto& b) {
      return std::pair(a.first, a.second->rva) < std::pair(b.first, b.second->rva);
    });
    size_t functionsHit = 0;
    for (const auto& [line, function] : inFile) {
      out << "FN:" << line << ',' << function->names.front() << '\n';
    }
    for (const auto& [line, function] : inFile) {
      out << "FNDA:" << function->boots << ',' << function->names.front() << '\n';
      functionsHit += function->boots > 0;
    }
    out << "FNF:" << inFile.size() << "\nFNH:" << functionsHit << '\n';
    size_t found = 0, hit = 0;
    for (auto line = first; line != lines_.end() && line->file == file; line++) {
      out << "DA:" << line->line << ',' << line->boots << '\n';
      found++;
      hit += line->boots > 0;
    }
    out << "LF:" << found << "\nLH:" << hit << "\nend_of_record\n";
  }
}

}  // namespace sim
