// Which code of the shipped image the emulated boots executed: each function of its
// executable sections (from the link map; the symbols at one address are one function,
// by all its names), with the instructions executed and the boots that reached it, and
// the executed byte ranges of those sections as [start, end) RVAs. Each boot's coverage
// is gathered where it runs (a process of its own in the differential) and merged in
// one ImageCoverage.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "emu/EmulatedModule.h"
#include "emu/Profile.h"

namespace sim {

// What one boot executed, in RVAs of the image.
struct BootCoverage {
  std::map<uint32_t, uint64_t> instructionsByFunction;  // by the RVA of the symbol they lie in
  std::vector<AddressRange> executed;                   // merged
};
// What the module executed since its countInstructions().
BootCoverage coverageOf(const EmulatedModule& module);
nlohmann::json toJson(const BootCoverage& coverage);
BootCoverage bootCoverageFromJson(const nlohmann::json& json);

struct FunctionCoverage {
  std::vector<std::string> names;  // the symbols at its address
  uint32_t rva;
  uint32_t size;  // up to the next function, or the end of its section
  uint64_t instructions = 0;
  size_t boots = 0;                     // that reached it
  std::vector<std::string> firstBoots;  // the first few of them, in the order added
};

struct SectionCoverage {
  std::string name;
  uint32_t rva;
  uint32_t size;
  uint32_t executedBytes = 0;
};

class ImageCoverage {
 public:
  // How many boots that reached a function it names.
  static constexpr size_t kBootsNamed = 3;

  // The functions of the image's executable sections, from its link map. Throws
  // ImageError when the image or the map cannot be read.
  explicit ImageCoverage(const ModuleImage& image);

  // A boot's coverage, under the boot's name; code outside the executable sections is
  // left out.
  void add(const std::string& boot, const BootCoverage& coverage);

  const std::vector<FunctionCoverage>& functions() const { return functions_; }
  const std::vector<SectionCoverage>& sections() const { return sections_; }
  const std::vector<AddressRange>& executed() const { return executed_; }
  size_t boots() const { return boots_; }

  void writeText(std::ostream& out) const;
  nlohmann::json toJson() const;

 private:
  std::string imagePath_;
  std::string sha256_;
  std::vector<SectionCoverage> sections_;
  std::vector<FunctionCoverage> functions_;  // by RVA
  std::vector<AddressRange> executed_;       // merged, inside the sections
  size_t boots_ = 0;
};

// The coverage in the form the file's name asks for: JSON for ".json", text otherwise.
void writeCoverage(std::ostream& out, const ImageCoverage& coverage, const std::string& path);

}  // namespace sim
