// Decodes what the build hands an integrator: a PE32 image, one firmware file (FFS) or a
// firmware volume, told apart by content (Pe32.h, Ffs.h, FirmwareVolume.h). Every read is
// bounds-checked against the input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/ImageError.h"

namespace sim {

struct ImageDescription {
  std::string text;
  // Faults that leave the layout readable (bad checksums): the text still describes
  // everything, but the input is malformed.
  std::vector<std::string> problems;
};

// Describes a PE32 image (it starts with "MZ"), a firmware volume ("_FVH" at offset 40) or
// otherwise a firmware file of a known type. Throws ImageError for anything else.
ImageDescription describeImage(std::span<const uint8_t> bytes);

}  // namespace sim
