// Firmware files (FFS) and the sections they hold: the header and its checksums, the
// state bits, and each section decoded where `peiboard image` shows its content (a
// dependency expression, a user-interface name, a PE32 image).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sim {

class ByteView;
class DescriptionWriter;

constexpr size_t kFfsHeaderSize = 24;  // of a file other than a large one
constexpr size_t kFfsTypeOffset = 18;  // the file type's byte in the header
constexpr size_t kFfsAlignment = 8;    // of each file in a volume

// A file type that names a kind of file.
bool isKnownFileType(uint8_t type);

// Describes the file at the start of the bytes and returns its size. A standalone file
// (no volume erase polarity) shows its erase polarity in the state's unused high bit.
size_t describeFirmwareFile(ByteView bytes, std::optional<bool> volumeErasePolarity, DescriptionWriter& out);

}  // namespace sim
