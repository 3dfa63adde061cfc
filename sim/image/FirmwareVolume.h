// Firmware volumes: the header with its checksum and block map, the extended header,
// then each firmware file up to the erased space.
#pragma once

#include <cstddef>
#include <string_view>

namespace sim {

class ByteView;
class DescriptionWriter;

constexpr size_t kVolumeSignatureOffset = 40;
constexpr std::string_view kVolumeSignature = "_FVH";

void describeFirmwareVolume(ByteView volume, DescriptionWriter& out);

}  // namespace sim
