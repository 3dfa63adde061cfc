/*
 * Checks a firmware volume's header, then writes its fields and contents to a DescriptionWriter.
 * Sizes that would make later reads meaningless throw ImageError before any output; a bad checksum
 * or a block map that disagrees with the length is only reported as a problem, and decoding goes
 * on. The header yields where the files start and which byte value counts as erased, and the
 * closing loop uses both to hand one file after another to describeFirmwareFile.
 */
#include "image/FirmwareVolume.h"

#include <algorithm>
#include <string>

#include "base/Text.h"
#include "image/ByteView.h"
#include "image/DescriptionWriter.h"
#include "image/Ffs.h"
#include "pi/Names.h"

namespace sim {

namespace {

constexpr size_t kVolumeFileSystemGuid = 16;
constexpr size_t kVolumeLength = 32;
constexpr size_t kVolumeAttributes = 44;
constexpr size_t kVolumeHeaderLength = 48;
constexpr size_t kVolumeChecksum = 50;
constexpr size_t kVolumeExtHeaderOffset = 52;
constexpr size_t kVolumeRevision = 55;
constexpr size_t kVolumeBlockMap = 56;
constexpr size_t kBlockMapEntrySize = 8;
constexpr size_t kVolumeExtHeaderSize = 16;  // after the volume name GUID
constexpr uint32_t EFI_FVB2_ERASE_POLARITY = 0x00000800;
constexpr uint32_t EFI_FVB2_ALIGNMENT = 0x001F0000;
constexpr unsigned kVolumeAlignmentShift = 16;

// Attribute bits 16 to 20 hold a number instead of flags, so they have no names here and are
// decoded apart as the alignment.
const NamedValue kVolumeAttributeFlags[] = {
    {0x00000001, "READ_DISABLED_CAP"},  {0x00000002, "READ_ENABLED_CAP"},  {0x00000004, "READ_STATUS"},
    {0x00000008, "WRITE_DISABLED_CAP"}, {0x00000010, "WRITE_ENABLED_CAP"}, {0x00000020, "WRITE_STATUS"},
    {0x00000040, "LOCK_CAP"},           {0x00000080, "LOCK_STATUS"},       {0x00000200, "STICKY_WRITE"},
    {0x00000400, "MEMORY_MAPPED"},      {0x00000800, "ERASE_POLARITY"},    {0x00001000, "READ_LOCK_CAP"},
    {0x00002000, "READ_LOCK_STATUS"},   {0x00004000, "WRITE_LOCK_CAP"},    {0x00008000, "WRITE_LOCK_STATUS"},
    {0x80000000, "WEAK_ALIGNMENT"},
};

const EFI_GUID kFileSystem2Guid = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
const EFI_GUID kFileSystem3Guid = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

// The two file system GUIDs above are matched first; guidName gets the rest.
std::string guidText(const EFI_GUID& guid) {
  if (guid == kFileSystem2Guid) {
    return "EFI_FIRMWARE_FILE_SYSTEM2_GUID";
  }
  if (guid == kFileSystem3Guid) {
    return "EFI_FIRMWARE_FILE_SYSTEM3_GUID";
  }
  return guidName(guid);
}

}  // namespace

void describeFirmwareVolume(ByteView volume, DescriptionWriter& out) {
  // At least 64 bytes: the fixed fields up to 56 and one block map entry of 8, so the fixed
  // offsets below can be read.
  if (volume.size() < kVolumeBlockMap + kBlockMapEntrySize) {
    throw ImageError("firmware volume: " + hex(volume.size()) + " bytes is too short for its header");
  }
  uint64_t length = volume.u64(kVolumeLength);
  uint16_t headerLength = volume.u16(kVolumeHeaderLength);
  // The input may be longer than the volume's length, but not shorter.
  if (length > volume.size()) {
    throw ImageError("firmware volume: length " + hex(length) + " runs past the end of the " + hex(volume.size()) +
                     " bytes");
  }
  // The size must be even because the checksum adds 16-bit words, and must stay within the volume
  // for the slice below.
  if (headerLength < kVolumeBlockMap + kBlockMapEntrySize || headerLength % 2 != 0 || headerLength > length) {
    throw ImageError("firmware volume: header length " + hex(headerLength) + " is not an even size from " +
                     hex(kVolumeBlockMap + kBlockMapEntrySize) + " to the volume length");
  }
  ByteView header = volume.slice(0, headerLength);
  // The sum includes the stored checksum and wraps at 16 bits, so a valid header gives 0: other
  // words adding up to 0x1234 need a checksum of 0xEDCC.
  uint16_t sum = 0;
  for (size_t i = 0; i < headerLength; i += 2) {
    sum = static_cast<uint16_t>(sum + header.u16(i));
  }
  uint32_t attributes = volume.u32(kVolumeAttributes);
  bool erasePolarity = attributes & EFI_FVB2_ERASE_POLARITY;

  out.line("firmware volume, " + hex(volume.size()) + " bytes");
  DescriptionWriter::Nested nested(out);
  out.field("length", hex(length));
  // Prints the constant, not bytes read here; describeImage matches the signature before calling.
  out.field("signature", std::string(kVolumeSignature));
  // The field is a power of two: attributes of 0x00040000 give 4, so 16 bytes. Power 0 is not
  // shown.
  unsigned alignmentPower = (attributes & EFI_FVB2_ALIGNMENT) >> kVolumeAlignmentShift;
  out.field("attributes", flags(kVolumeAttributeFlags, attributes, 8) +
                              (alignmentPower ? ", aligned to " + hex(uint64_t{1} << alignmentPower) : ""));
  out.field("erase polarity", erasePolarity ? "1" : "0");
  out.field("header", hex(headerLength) + " bytes, revision " + std::to_string(volume.u8(kVolumeRevision)));
  out.field("header checksum", hex(volume.u16(kVolumeChecksum), 4) + " " + validity(sum == 0));
  if (sum != 0) {
    out.problem("firmware volume: header checksum invalid");
  }

  uint64_t mapped = 0;
  // The map has no count and ends at an entry of two zeros, which must lie inside the header: with
  // a 72-byte header, entries fit at 56 and 64 only.
  for (size_t entry = kVolumeBlockMap;; entry += kBlockMapEntrySize) {
    if (entry + kBlockMapEntrySize > headerLength) {
      throw ImageError("firmware volume: the block map runs past the header without its terminating entry");
    }
    uint32_t blocks = header.u32(entry);
    uint32_t blockLength = header.u32(entry + 4);
    if (blocks == 0 && blockLength == 0) {
      break;
    }
    out.field("block map", std::to_string(blocks) + " x " + hex(blockLength));
    // Widened first, as the product of two 32-bit values can exceed 32 bits.
    mapped += uint64_t{blocks} * blockLength;
  }
  if (mapped != length) {
    out.problem("firmware volume: the block map covers " + hex(mapped) + " bytes, not the length " + hex(length));
  }
  out.field("file system", guidText(volume.guid(kVolumeFileSystemGuid)));

  uint64_t filesStart = headerLength;
  // Offset 0 means no extended header, and the files then follow the header directly.
  if (uint16_t extHeader = volume.u16(kVolumeExtHeaderOffset); extHeader != 0) {
    out.field("volume name", formatGuid(volume.guid(extHeader)));
    // The size counts from the extended header's own start: one at 0x60 of size 0x14 ends at 0x74,
    // and the first file is at 0x78.
    filesStart = extHeader + volume.u32(extHeader + sizeof(EFI_GUID));
    if (filesStart < extHeader + kVolumeExtHeaderSize || filesStart > length) {
      throw ImageError("firmware volume: the extended header at " + hex(extHeader) + " runs past the volume");
    }
  }

  ByteView files = volume.slice(0, length);
  const uint8_t erased = erasePolarity ? 0xFF : 0x00;
  // Offsets are aligned relative to the volume's start.
  for (size_t offset = alignUp(filesStart, kFfsAlignment); offset < length;) {
    ByteView rest = files.slice(offset, length - offset);
    // Fewer bytes than a file header may remain at the end.
    ByteView head = rest.slice(0, std::min(rest.size(), kFfsHeaderSize));
    // A header made up of erased bytes ends the files; what lies after it is not examined.
    if (std::all_of(head.bytes().begin(), head.bytes().end(), [&](uint8_t byte) { return byte == erased; })) {
      out.line("erased from " + hex(offset) + " to the end, " + hex(length - offset) + " bytes");
      return;
    }
    size_t size = describeFirmwareFile(rest, erasePolarity, out);
    offset = alignUp(offset + size, kFfsAlignment);
  }
}

}  // namespace sim
