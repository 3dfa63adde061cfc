/*
 * Tells the kind of an image from its content and passes it to the matching decoder. The decoders
 * write into one DescriptionWriter, whose text and problems become the result, while an ImageError
 * leaves no partial description.
 */
#include "image/ImageDecoder.h"

#include <optional>
#include <string_view>

#include "base/Text.h"
#include "image/ByteView.h"
#include "image/DescriptionWriter.h"
#include "image/Ffs.h"
#include "image/FirmwareVolume.h"
#include "image/Pe32.h"

namespace sim {

ImageDescription describeImage(std::span<const uint8_t> bytes) {
  ByteView input(bytes, 0);
  DescriptionWriter out;
  // The size is tested first because the comparison reads the raw bytes, not the ByteView.
  auto hasVolumeSignature = [&] {
    return bytes.size() >= kVolumeSignatureOffset + kVolumeSignature.size() &&
           std::string_view(reinterpret_cast<const char*>(bytes.data()) + kVolumeSignatureOffset,
                            kVolumeSignature.size()) == kVolumeSignature;
  };
  // The file type is tried last: it is a single byte, and in a volume offset 18 falls inside the
  // file system GUID.
  if (bytes.size() >= 2 && input.u16(0) == kDosSignature) {
    describePe32(input, out);
  } else if (hasVolumeSignature()) {
    describeFirmwareVolume(input, out);
  } else if (bytes.size() >= kFfsHeaderSize && isKnownFileType(input.u8(kFfsTypeOffset))) {
    describeFirmwareFile(input, std::nullopt, out);
  } else {
    throw ImageError("not a PE32 image (no MZ), a firmware volume (no " + std::string(kVolumeSignature) + " at " +
                     hex(kVolumeSignatureOffset) + ") or a firmware file (" +
                     (bytes.size() < kFfsHeaderSize ? "too short: " + std::to_string(bytes.size()) + " bytes"
                                                    : "no known file type at " + hex(kFfsTypeOffset)) +
                     ")");
  }
  return {out.text(), out.problems()};
}

}  // namespace sim
