// The shipped module as the bench reads it: the image, its link map (beside it, with the
// extension .map), and the image's SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct ModuleImage {
  std::string path;
  std::vector<uint8_t> bytes;
  std::string mapPath;
  std::string sha256;
};
// Throws ImageError when the image cannot be read.
ModuleImage readModuleImage(const std::string& path);

}  // namespace sim
