#include "support/HostileImage.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "base/Text.h"
#include "emu/ModuleImage.h"
#include "emu/Symbols.h"
#include "image/Pe32.h"

namespace bench_test {

std::string patchImageByte(const std::string& imagePath, const std::string& symbol, uint32_t offset, uint8_t expected,
                           uint8_t value, const std::string& directory) {
  sim::ModuleImage image = sim::readModuleImage(imagePath);
  // Loaded at 0, the map's addresses are RVAs.
  std::optional<uint32_t> start = sim::readLinkMap(image.mapPath, 0).symbols.address(symbol);
  if (!start) {
    throw std::runtime_error("no symbol " + symbol + " in " + image.mapPath);
  }
  uint32_t rva = *start + offset;
  size_t at = 0;
  for (const sim::Pe32Section& section : sim::decodePe32(image.bytes).sections) {
    if (rva >= section.virtualAddress && rva - section.virtualAddress < section.rawSize) {
      at = section.rawOffset + (rva - section.virtualAddress);
    }
  }
  if (at == 0 || image.bytes.at(at) != expected) {
    throw std::runtime_error(symbol + "+" + sim::hex(offset) + " (RVA " + sim::hex(rva) + ") does not hold " +
                             sim::hex(expected, 2) + " in the file");
  }
  image.bytes[at] = value;
  std::filesystem::create_directories(directory);
  std::filesystem::path copy = std::filesystem::path(directory) / std::filesystem::path(imagePath).filename();
  std::ofstream(copy, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
  std::filesystem::path map = copy;
  std::filesystem::copy_file(image.mapPath, map.replace_extension(".map"),
                             std::filesystem::copy_options::overwrite_existing);
  return copy.string();
}

}  // namespace bench_test
