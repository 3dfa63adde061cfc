#include "differential/Coverage.h"

#include <algorithm>
#include <fstream>

#include "base/Text.h"
#include "emu/GuestLayout.h"
#include "image/Pe32.h"

namespace sim {

BootCoverage coverageOf(const EmulatedModule& module) {
  using emu_layout::kImageBase;
  BootCoverage coverage;
  for (const auto& [address, instructions] : module.instructionsByFunctionAddress()) {
    if (address >= kImageBase) {
      coverage.instructionsByFunction[address - kImageBase] = instructions;
    }
  }
  for (const auto& [start, end] : module.executedRanges()) {
    if (start >= kImageBase) {
      coverage.executed.emplace_back(start - kImageBase, end - kImageBase);
    }
  }
  return coverage;
}

nlohmann::json toJson(const BootCoverage& coverage) {
  return {{"instructions", coverage.instructionsByFunction}, {"executed", coverage.executed}};
}

BootCoverage bootCoverageFromJson(const nlohmann::json& json) {
  return {json.at("instructions").get<std::map<uint32_t, uint64_t>>(),
          json.at("executed").get<std::vector<AddressRange>>()};
}

ImageCoverage::ImageCoverage(const ModuleImage& image) : imagePath_(image.path), sha256_(image.sha256) {
  for (const Pe32Section& section : decodePe32(image.bytes).sections) {
    if ((section.characteristics & IMAGE_SCN_MEM_EXECUTE) != 0) {
      sections_.push_back({section.name, section.virtualAddress, section.virtualSize});
    }
  }
  // Loaded at 0, the map's addresses are RVAs.
  LinkMap map = parseLinkMap(image.linkMap.value_or(""), image.mapPath, 0);
  for (const Symbol& symbol : map.symbols.symbols()) {
    auto section = std::find_if(sections_.begin(), sections_.end(), [&](const SectionCoverage& s) {
      return symbol.address >= s.rva && symbol.address - s.rva < s.size;
    });
    if (section == sections_.end()) {
      continue;
    }
    if (!functions_.empty() && functions_.back().rva == symbol.address) {
      functions_.back().names.push_back(symbol.name);
      continue;
    }
    if (!functions_.empty() && functions_.back().rva + functions_.back().size > symbol.address) {
      functions_.back().size = symbol.address - functions_.back().rva;
    }
    functions_.push_back({{symbol.name}, symbol.address, section->rva + section->size - symbol.address, 0, 0, {}});
  }
}

void ImageCoverage::add(const std::string& boot, const BootCoverage& coverage) {
  boots_++;
  for (const auto& [rva, instructions] : coverage.instructionsByFunction) {
    auto function = std::lower_bound(functions_.begin(), functions_.end(), rva,
                                     [](const FunctionCoverage& f, uint32_t value) { return f.rva < value; });
    if (function == functions_.end() || function->rva != rva || instructions == 0) {
      continue;
    }
    function->instructions += instructions;
    function->boots++;
    if (function->firstBoots.size() < kBootsNamed) {
      function->firstBoots.push_back(boot);
    }
  }
  std::vector<AddressRange> ranges = executed_;
  for (auto [start, end] : coverage.executed) {
    for (const SectionCoverage& section : sections_) {
      uint32_t from = std::max(start, section.rva);
      uint32_t to = std::min(end, section.rva + section.size);
      if (from < to) {
        ranges.emplace_back(from, to);
      }
    }
  }
  executed_ = mergeRanges(std::move(ranges));
  for (SectionCoverage& section : sections_) {
    section.executedBytes = 0;
    for (auto [start, end] : executed_) {
      if (start >= section.rva && end <= section.rva + section.size) {
        section.executedBytes += end - start;
      }
    }
  }
}

namespace {

std::string joined(const std::vector<std::string>& words, const char* separator) {
  std::string text;
  for (const std::string& word : words) {
    text += (text.empty() ? "" : separator) + word;
  }
  return text;
}

}  // namespace

void ImageCoverage::writeText(std::ostream& out) const {
  size_t reached = std::count_if(functions_.begin(), functions_.end(), [](const auto& f) { return f.boots > 0; });
  out << "Coverage of the image " << imagePath_ << ", SHA-256 " << sha256_ << ", over " << boots_ << " boots\n";
  for (const SectionCoverage& section : sections_) {
    out << format("  %-8s RVA %s, %s bytes: %s executed (%.1f %%)\n", section.name.c_str(), hex(section.rva, 8).c_str(),
                  hex(section.size, 4).c_str(), hex(section.executedBytes, 4).c_str(),
                  section.size == 0 ? 0.0 : 100.0 * section.executedBytes / section.size);
  }
  out << "  " << reached << " of " << functions_.size() << " functions reached\n";

  out << "\nFunctions: RVA, size, instructions executed, boots that reached it (the first few), names\n";
  for (const FunctionCoverage& function : functions_) {
    out << format("  %s %6s %12llu %5zu  ", hex(function.rva, 8).c_str(), hex(function.size, 4).c_str(),
                  static_cast<unsigned long long>(function.instructions), function.boots)
        << joined(function.names, " = ");
    if (function.boots > 0) {
      out << "  (" << joined(function.firstBoots, ", ")
          << (function.boots > function.firstBoots.size()
                  ? " and " + std::to_string(function.boots - function.firstBoots.size()) + " more"
                  : "")
          << ")";
    }
    out << '\n';
  }

  out << "\nFunctions no boot reached (" << functions_.size() - reached << ")\n";
  for (const FunctionCoverage& function : functions_) {
    if (function.boots == 0) {
      out << "  " << joined(function.names, " = ") << '\n';
    }
  }

  out << "\nExecuted ranges, [start, end) RVAs\n";
  for (auto [start, end] : executed_) {
    out << "  " << hex(start, 8) << ' ' << hex(end, 8) << '\n';
  }
}

nlohmann::json ImageCoverage::toJson() const {
  nlohmann::json sections = nlohmann::json::array();
  for (const SectionCoverage& section : sections_) {
    sections.push_back({{"name", section.name},
                        {"rva", section.rva},
                        {"size", section.size},
                        {"executed_bytes", section.executedBytes}});
  }
  nlohmann::json functions = nlohmann::json::array();
  for (const FunctionCoverage& function : functions_) {
    functions.push_back({{"names", function.names},
                         {"rva", function.rva},
                         {"size", function.size},
                         {"instructions", function.instructions},
                         {"boots", function.boots},
                         {"first_boots", function.firstBoots}});
  }
  return {{"image", imagePath_},  {"sha256", sha256_},      {"boots", boots_},
          {"sections", sections}, {"functions", functions}, {"executed", executed_}};
}

void writeCoverage(std::ostream& out, const ImageCoverage& coverage, const std::string& path) {
  if (path.ends_with(".json")) {
    out << coverage.toJson().dump(1) << '\n';
  } else {
    coverage.writeText(out);
  }
}

}  // namespace sim
