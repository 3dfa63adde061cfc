/*
 * Describes one firmware file: its header fields, its two checksums, its state and the sections
 * inside. Damage that makes the layout unreadable, such as a size that does not fit, throws an
 * ImageError, while a bad checksum or state is only noted as a problem and the description goes
 * on. describeFirmwareFile checks the size first, cuts header and data from it, and hands the data
 * to describeSections, which passes dependency expressions, names and PE32 images on to their own
 * decoders. Offsets are relative to the view, and messages convert them to offsets in the input.
 */
#include "image/Ffs.h"

#include <string>

#include "base/Text.h"
#include "image/ByteView.h"
#include "image/DescriptionWriter.h"
#include "image/Pe32.h"
#include "pi/Names.h"

namespace sim {

namespace {

// Firmware file
constexpr size_t kLargeFileHeaderSize = 32;
constexpr size_t kFileHeaderChecksum = 16;
constexpr size_t kFileDataChecksum = 17;
constexpr size_t kFileAttributes = 19;
// The state byte follows directly, so a 32-bit read here has it in the top 8 bits.
constexpr size_t kFileSize = 20;  // 24 bits
constexpr size_t kFileState = 23;
constexpr size_t kFileExtendedSize = 24;  // 64 bits, large files only
constexpr uint8_t FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr uint8_t FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
constexpr uint8_t FFS_ATTRIB_FIXED = 0x04;
constexpr uint8_t FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
constexpr unsigned kFileDataAlignmentShift = 3;
constexpr uint8_t FFS_ATTRIB_CHECKSUM = 0x40;
constexpr uint8_t FFS_FIXED_CHECKSUM = 0xAA;  // the data checksum when FFS_ATTRIB_CHECKSUM is clear
constexpr uint8_t EFI_FV_FILETYPE_RAW = 0x01;
constexpr uint8_t EFI_FV_FILETYPE_FFS_PAD = 0xF0;
// When no volume gives the erase polarity, this bit of the state is taken for it.
constexpr uint8_t kStateUnusedHighBit = 0x80;
constexpr uint8_t kFileStateBitsUsed = 0x3F;
constexpr uint8_t EFI_FILE_DATA_VALID = 0x04;  // never set by a state change: shows the erase polarity

// Sections
constexpr size_t kSectionHeader = 4;
constexpr size_t kExtendedSectionHeader = 8;
constexpr uint32_t kSectionSizeMask = 0xFFFFFF;
// Equal to the mask: a size field with all 24 bits set is a marker and no size.
constexpr uint32_t kSectionSizeExtended = 0xFFFFFF;  // the size is in the following 32 bits
constexpr unsigned kSectionTypeShift = 24;
constexpr size_t kSectionAlignment = 4;
constexpr uint8_t EFI_SECTION_PE32 = 0x10;
constexpr uint8_t EFI_SECTION_DXE_DEPEX = 0x13;
constexpr uint8_t EFI_SECTION_USER_INTERFACE = 0x15;
constexpr uint8_t EFI_SECTION_PEI_DEPEX = 0x1B;
constexpr uint8_t EFI_SECTION_MM_DEPEX = 0x1C;

// Dependency expression opcodes
constexpr uint8_t EFI_DEP_BEFORE = 0x00;
constexpr uint8_t EFI_DEP_AFTER = 0x01;
constexpr uint8_t EFI_DEP_PUSH = 0x02;
constexpr uint8_t EFI_DEP_END = 0x08;
// Keeps the index into kDependencyOpcodes in range; the two must change together.
constexpr uint8_t kLastDependencyOpcode = 0x09;  // SOR

const NamedValue kFileTypes[] = {
    {0x01, "RAW"},
    {0x02, "FREEFORM"},
    {0x03, "SECURITY_CORE"},
    {0x04, "PEI_CORE"},
    {0x05, "DXE_CORE"},
    {0x06, "PEIM"},
    {0x07, "DRIVER"},
    {0x08, "COMBINED_PEIM_DRIVER"},
    {0x09, "APPLICATION"},
    {0x0A, "MM"},
    {0x0B, "FIRMWARE_VOLUME_IMAGE"},
    {0x0C, "COMBINED_MM_DXE"},
    {0x0D, "MM_CORE"},
    {0x0E, "MM_STANDALONE"},
    {0x0F, "MM_CORE_STANDALONE"},
    {0xF0, "FFS_PAD"},
};

// The alignment bits are left out here because fileAttributes prints them as a size.
const NamedValue kFileAttributeFlags[] = {
    {FFS_ATTRIB_LARGE_FILE, "large file"}, {FFS_ATTRIB_FIXED, "fixed"}, {FFS_ATTRIB_CHECKSUM, "checksum"}};

// State bits as set (after undoing an erase polarity of 1).
const NamedValue kFileStateBits[] = {{0x01, "header construction"}, {0x02, "header valid"}, {0x04, "data valid"},
                                     {0x08, "marked for update"},   {0x10, "deleted"},      {0x20, "header invalid"}};

// Data alignment of a file, by the 3-bit field, then with FFS_ATTRIB_DATA_ALIGNMENT_2 set.
const uint32_t kFileDataAlignments[] = {1, 16, 128, 512, 1 << 10, 4 << 10, 32 << 10, 64 << 10};
const uint32_t kFileDataAlignments2[] = {128 << 10, 256 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20, 8 << 20, 16 << 20};

const NamedValue kSectionTypes[] = {
    {0x01, "COMPRESSION"},
    {0x02, "GUID_DEFINED"},
    {0x03, "DISPOSABLE"},
    {0x10, "PE32"},
    {0x11, "PIC"},
    {0x12, "TE"},
    {0x13, "DXE_DEPEX"},
    {0x14, "VERSION"},
    {0x15, "USER_INTERFACE"},
    {0x16, "COMPATIBILITY16"},
    {0x17, "FIRMWARE_VOLUME_IMAGE"},
    {0x18, "FREEFORM_SUBTYPE_GUID"},
    {0x19, "RAW"},
    {0x1B, "PEI_DEPEX"},
    {0x1C, "MM_DEPEX"},
};

// Indexed by the opcode itself, so the order matters.
const char* const kDependencyOpcodes[] = {"BEFORE", "AFTER", "PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END", "SOR"};

// Sum modulo 256, the base of both checksums.
uint8_t sum8(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t byte : bytes) {
    sum = static_cast<uint8_t>(sum + byte);
  }
  return sum;
}

// Converts little-endian UTF-16 to UTF-8, up to a NUL or the end of the view. An odd last byte is
// ignored.
std::string utf16Text(ByteView text) {
  std::string utf8;
  auto append = [&](uint32_t code) {
    if (code < 0x80) {
      utf8 += static_cast<char>(code);
    } else if (code < 0x800) {
      utf8 += static_cast<char>(0xC0 | code >> 6);
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      utf8 += static_cast<char>(0xE0 | code >> 12);
      utf8 += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | code >> 18);
      utf8 += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      utf8 += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    }
  };
  constexpr uint32_t kReplacement = 0xFFFD;
  for (size_t i = 0; i + 1 < text.size() && text.u16(i) != 0; i += 2) {
    uint32_t unit = text.u16(i);
    bool high = unit >= 0xD800 && unit < 0xDC00;
    // The second unit takes bytes i + 2 and i + 3; at the end of the text 0 stands in, which can't
    // complete a pair.
    uint32_t next = i + 3 < text.size() ? text.u16(i + 2) : 0;
    if (high && next >= 0xDC00 && next < 0xE000) {
      // Each half gives 10 bits: 0xD83D and 0xDE00 make 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra step of 2 skips the second half.
      append(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
      i += 2;
    } else {
      // Half of a pair on its own has no valid UTF-8 form, so it becomes U+FFFD.
      append(unit >= 0xD800 && unit < 0xE000 ? kReplacement : unit);
    }
  }
  return utf8;
}

// Prints one line per opcode and stops at END; bytes after END are not looked at.
void describeDependencies(ByteView expression, DescriptionWriter& out) {
  for (size_t offset = 0;;) {
    if (offset >= expression.size()) {
      throw ImageError("dependency expression at " + hex(expression.at(0)) + " ends without END");
    }
    uint8_t opcode = expression.u8(offset);
    if (opcode > kLastDependencyOpcode) {
      throw ImageError("dependency expression: unknown opcode " + hex(opcode, 2) + " at " + hex(expression.at(offset)));
    }
    std::string step = kDependencyOpcodes[opcode];
    offset++;
    // These three carry a GUID straight after the opcode. Without skipping its 16 bytes, they
    // would be read as opcodes.
    if (opcode == EFI_DEP_BEFORE || opcode == EFI_DEP_AFTER || opcode == EFI_DEP_PUSH) {
      step += " " + guidName(expression.guid(offset));
      offset += sizeof(EFI_GUID);
    }
    out.line(step);
    if (opcode == EFI_DEP_END) {
      return;
    }
  }
}

// Walks the sections in order. Sections that wrap others, such as COMPRESSION or GUID_DEFINED, are
// named but not opened.
void describeSections(ByteView data, DescriptionWriter& out) {
  // Each section starts on a multiple of 4 from the start of the data: one of 0x11 bytes at 0 puts
  // the next at 0x14.
  for (size_t offset = 0; offset < data.size(); offset = alignUp(offset, kSectionAlignment)) {
    uint32_t word = data.u32(offset);
    uint8_t type = static_cast<uint8_t>(word >> kSectionTypeShift);
    size_t headerSize = (word & kSectionSizeMask) == kSectionSizeExtended ? kExtendedSectionHeader : kSectionHeader;
    // Either size counts the header too.
    size_t size = headerSize == kSectionHeader ? word & kSectionSizeMask : data.u32(offset + kSectionHeader);
    // The lower bound also keeps the loop moving, since a size of 0 would read the same section
    // forever. The upper one is written as a subtraction so that it can't overflow.
    if (size < headerSize || size > data.size() - offset) {
      throw ImageError("section at " + hex(data.at(offset)) + ": size " + hex(size) +
                       (size < headerSize ? " is smaller than its header" : " runs past the end of the file"));
    }
    ByteView body = data.slice(offset + headerSize, size - headerSize);
    out.line("section " + valueAndName(kSectionTypes, type, 2) + ", " + hex(size) + " bytes");
    DescriptionWriter::Nested nested(out);
    if (type == EFI_SECTION_PEI_DEPEX || type == EFI_SECTION_DXE_DEPEX || type == EFI_SECTION_MM_DEPEX) {
      describeDependencies(body, out);
    } else if (type == EFI_SECTION_USER_INTERFACE) {
      out.line("\"" + utf16Text(body) + "\"");
    } else if (type == EFI_SECTION_PE32) {
      describePe32(body, out);
    }
    offset += size;
  }
}

std::string fileAttributes(uint8_t attributes) {
  std::string text = flags(kFileAttributeFlags, attributes, 2);
  // For attributes 0x10 the field is 2, which means 128 bytes; with FFS_ATTRIB_DATA_ALIGNMENT_2
  // set as well (0x12), the same index gives 512 KiB.
  unsigned alignmentIndex = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> kFileDataAlignmentShift;
  uint32_t alignment = (attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) ? kFileDataAlignments2[alignmentIndex]
                                                                  : kFileDataAlignments[alignmentIndex];
  return alignment == 1 ? text : text + ", data aligned to " + hex(alignment);
}

// "0xF8 (header construction, header valid, data valid; erase polarity 1)".
std::string fileState(uint8_t state, bool erasePolarity) {
  // With erase polarity 1 a bit counts as set when it reads 0, so the byte is inverted: 0xF8
  // becomes 0x07, the first three states.
  std::string names = flagNames(kFileStateBits, erasePolarity ? static_cast<uint8_t>(~state) : state);
  return hex(state, 2) + " (" + (names.empty() ? "nothing set" : names) + "; erase polarity " +
         (erasePolarity ? "1" : "0") + ")";
}

}  // namespace

bool isKnownFileType(uint8_t type) { return nameOf(kFileTypes, type) != nullptr; }

// Returns the size the header gives, without any padding up to the next file. An ImageError from a
// section can come after part of the text is already written.
size_t describeFirmwareFile(ByteView bytes, std::optional<bool> volumeErasePolarity, DescriptionWriter& out) {
  std::string where = "firmware file at " + hex(bytes.at(0));
  if (bytes.size() < kFfsHeaderSize) {
    throw ImageError(where + ": " + hex(bytes.size()) + " bytes is too short for a file header (" +
                     hex(kFfsHeaderSize) + " bytes)");
  }
  uint8_t attributes = bytes.u8(kFileAttributes);
  bool large = attributes & FFS_ATTRIB_LARGE_FILE;
  size_t headerSize = large ? kLargeFileHeaderSize : kFfsHeaderSize;
  // The mask drops the state byte: a word of 0xF8001234 gives size 0x1234.
  uint64_t size = large ? bytes.u64(kFileExtendedSize) : bytes.u32(kFileSize) & kSectionSizeMask;
  // Must come before the slices below, which rely on size - headerSize not wrapping.
  if (size < headerSize || size > bytes.size()) {
    throw ImageError(where + ": size " + hex(size) +
                     (size < headerSize ? " is smaller than its header"
                                        : " runs past the end of the data at " + hex(bytes.at(bytes.size()))));
  }
  ByteView header = bytes.slice(0, headerSize);
  ByteView data = bytes.slice(headerSize, size - headerSize);
  uint8_t type = bytes.u8(kFfsTypeOffset);
  uint8_t state = bytes.u8(kFileState);
  // The volume's polarity wins when it is known.
  bool erasePolarity = volumeErasePolarity.value_or((state & kStateUnusedHighBit) != 0);

  // The header checksum makes the header sum to zero with the state and data checksum left out.
  bool headerValid = static_cast<uint8_t>(sum8(header.bytes()) - bytes.u8(kFileDataChecksum) - state) == 0;
  uint8_t dataChecksum = bytes.u8(kFileDataChecksum);
  // The sum covers the data without the header: data bytes 0x01 and 0x02 need a checksum of 0xFD.
  // Without the attribute the field must hold the fixed value.
  bool dataValid = (attributes & FFS_ATTRIB_CHECKSUM) ? static_cast<uint8_t>(sum8(data.bytes()) + dataChecksum) == 0
                                                      : dataChecksum == FFS_FIXED_CHECKSUM;

  out.line(where);
  DescriptionWriter::Nested nested(out);
  out.field("name", formatGuid(bytes.guid(0)));
  out.field("type", valueAndName(kFileTypes, type, 2));
  out.field("attributes", fileAttributes(attributes));
  out.field("size", hex(size));
  out.field("state", fileState(state, erasePolarity));
  out.field("header checksum", hex(bytes.u8(kFileHeaderChecksum), 2) + " " + validity(headerValid));
  out.field("data checksum", hex(dataChecksum, 2) + " " + validity(dataValid));
  if (!headerValid) {
    out.problem(where + ": header checksum invalid");
  }
  if (!dataValid) {
    out.problem(where + ": data checksum invalid");
  }
  // The highest state bit set is the file's state; a PEI Foundation takes only a file
  // whose data is valid.
  auto setBits = static_cast<uint8_t>((erasePolarity ? ~state : state) & kFileStateBitsUsed);
  // Isolates the top set bit: 0x07 has 29 leading zeros in 32 bits, so 1 << 2 gives 0x04. Zero is
  // handled apart because __builtin_clz is undefined for it.
  auto highest = static_cast<uint8_t>(setBits == 0 ? 0 : 1u << (31 - __builtin_clz(setBits)));
  if (highest != EFI_FILE_DATA_VALID) {
    const char* name = nameOf(kFileStateBits, highest);
    out.problem(where + ": state " + (name ? std::string(name) : std::string("nothing set")) +
                ", not data valid: a PEI Foundation does not take the file");
  }
  // Raw and pad files hold no sections, and the contents of an unknown type can't be assumed to be
  // sections either.
  if (nameOf(kFileTypes, type) && type != EFI_FV_FILETYPE_RAW && type != EFI_FV_FILETYPE_FFS_PAD) {
    describeSections(data, out);
  }
  return size;
}

}  // namespace sim
