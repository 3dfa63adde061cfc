// The shipped module as the bench reads it: the image, its link map (beside it, with the
// extension .map) when there is one, and the image's SHA-256.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ModuleImage {
  std::string path;
  std::vector<uint8_t> bytes;
  std::string mapPath;
  std::optional<std::string> linkMap;  // the map's text; none when no file is at mapPath
  std::string sha256;
};
// Reads both through the checked input reader: throws InputFileError when the image is
// no regular file that can be read or is larger than any image the bench loads, and
// ImageError when a file at the map's path cannot be read so or is no link map.
ModuleImage readModuleImage(const std::string& path);

}  // namespace sim
