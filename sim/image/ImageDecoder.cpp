#include "image/ImageDecoder.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/Text.h"
#include "pi/Names.h"
#include "pi/PiTypes.h"

namespace sim {

namespace {

// PE/COFF
constexpr uint16_t kDosSignature = 0x5A4D;  // "MZ"
constexpr size_t kDosHeaderSize = 0x40;
constexpr size_t kDosPeHeaderOffset = 0x3C;  // e_lfanew
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr size_t kPeSignatureSize = 4;
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kCoffMachine = 0;
constexpr size_t kCoffNumberOfSections = 2;
constexpr size_t kCoffSizeOfOptionalHeader = 16;
constexpr uint16_t kPe32Magic = 0x10B;
// Offsets in the PE32 optional header.
constexpr size_t kOptionalEntryPoint = 16;
constexpr size_t kOptionalImageBase = 28;
constexpr size_t kOptionalSizeOfImage = 56;
constexpr size_t kOptionalSizeOfHeaders = 60;
constexpr size_t kOptionalSubsystem = 68;
constexpr size_t kOptionalNumberOfRvaAndSizes = 92;
constexpr size_t kOptionalDataDirectories = 96;
constexpr size_t kDataDirectorySize = 8;
constexpr uint32_t kImportDirectory = 1;
constexpr uint32_t kBaseRelocationDirectory = 5;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSectionNameSize = 8;
constexpr size_t kSectionVirtualSize = 8;
constexpr size_t kSectionVirtualAddress = 12;
constexpr size_t kSectionRawSize = 16;
constexpr size_t kSectionRawOffset = 20;
constexpr size_t kSectionCharacteristics = 36;
constexpr size_t kRelocationBlockHeaderSize = 8;
constexpr unsigned kRelocationTypeShift = 12;
constexpr unsigned kRelocationBasedAbsolute = 0;  // padding, relocates nothing
constexpr unsigned kRelocationBasedHighLow = 3;  // a 32-bit address
constexpr uint16_t kRelocationOffsetMask = 0x0FFF;

// Firmware file
constexpr size_t kFileHeaderSize = 24;
constexpr size_t kLargeFileHeaderSize = 32;
constexpr size_t kFileHeaderChecksum = 16;
constexpr size_t kFileDataChecksum = 17;
constexpr size_t kFileType = 18;
constexpr size_t kFileAttributes = 19;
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
constexpr uint8_t kStateUnusedHighBit = 0x80;
constexpr uint8_t kFileStateBitsUsed = 0x3F;
constexpr uint8_t EFI_FILE_DATA_VALID = 0x04;  // never set by a state change: shows the erase polarity
constexpr size_t kFileAlignment = 8;

// Sections
constexpr size_t kSectionHeader = 4;
constexpr size_t kExtendedSectionHeader = 8;
constexpr uint32_t kSectionSizeMask = 0xFFFFFF;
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
constexpr uint8_t kLastDependencyOpcode = 0x09;  // SOR

// Firmware volume
constexpr size_t kVolumeFileSystemGuid = 16;
constexpr size_t kVolumeLength = 32;
constexpr size_t kVolumeSignature = 40;
constexpr size_t kVolumeAttributes = 44;
constexpr size_t kVolumeHeaderLength = 48;
constexpr size_t kVolumeChecksum = 50;
constexpr size_t kVolumeExtHeaderOffset = 52;
constexpr size_t kVolumeRevision = 55;
constexpr size_t kVolumeBlockMap = 56;
constexpr size_t kBlockMapEntrySize = 8;
constexpr size_t kVolumeExtHeaderSize = 16;  // after the volume name GUID
constexpr std::string_view kVolumeSignatureText = "_FVH";
constexpr uint32_t EFI_FVB2_ERASE_POLARITY = 0x00000800;
constexpr uint32_t EFI_FVB2_ALIGNMENT = 0x001F0000;
constexpr unsigned kVolumeAlignmentShift = 16;

struct Named {
  uint32_t value;
  const char* name;
};

const Named kMachines[] = {{0x014C, "i386"}, {0x8664, "x64"}, {0xAA64, "AArch64"}, {0x01C2, "ARM Thumb"}};

const Named kSubsystems[] = {
    {10, "EFI application"}, {11, "EFI boot-service driver"}, {12, "EFI runtime driver"}, {13, "EFI ROM"}};

const Named kFileTypes[] = {
    {0x01, "RAW"},           {0x02, "FREEFORM"},       {0x03, "SECURITY_CORE"},
    {0x04, "PEI_CORE"},      {0x05, "DXE_CORE"},       {0x06, "PEIM"},
    {0x07, "DRIVER"},        {0x08, "COMBINED_PEIM_DRIVER"}, {0x09, "APPLICATION"},
    {0x0A, "MM"},            {0x0B, "FIRMWARE_VOLUME_IMAGE"}, {0x0C, "COMBINED_MM_DXE"},
    {0x0D, "MM_CORE"},       {0x0E, "MM_STANDALONE"},  {0x0F, "MM_CORE_STANDALONE"},
    {0xF0, "FFS_PAD"},
};

const Named kFileAttributeFlags[] = {
    {FFS_ATTRIB_LARGE_FILE, "large file"}, {FFS_ATTRIB_FIXED, "fixed"}, {FFS_ATTRIB_CHECKSUM, "checksum"}};

// State bits as set (after undoing an erase polarity of 1).
const Named kFileStateBits[] = {{0x01, "header construction"}, {0x02, "header valid"}, {0x04, "data valid"},
                                {0x08, "marked for update"},   {0x10, "deleted"},      {0x20, "header invalid"}};

// Data alignment of a file, by the 3-bit field, then with FFS_ATTRIB_DATA_ALIGNMENT_2 set.
const uint32_t kFileDataAlignments[] = {1, 16, 128, 512, 1 << 10, 4 << 10, 32 << 10, 64 << 10};
const uint32_t kFileDataAlignments2[] = {128 << 10, 256 << 10, 512 << 10, 1 << 20,
                                         2 << 20,   4 << 20,   8 << 20,   16 << 20};

const Named kSectionTypes[] = {
    {0x01, "COMPRESSION"}, {0x02, "GUID_DEFINED"}, {0x03, "DISPOSABLE"},
    {0x10, "PE32"},        {0x11, "PIC"},          {0x12, "TE"},
    {0x13, "DXE_DEPEX"},   {0x14, "VERSION"},      {0x15, "USER_INTERFACE"},
    {0x16, "COMPATIBILITY16"}, {0x17, "FIRMWARE_VOLUME_IMAGE"}, {0x18, "FREEFORM_SUBTYPE_GUID"},
    {0x19, "RAW"},         {0x1B, "PEI_DEPEX"},    {0x1C, "MM_DEPEX"},
};

const char* const kDependencyOpcodes[] = {"BEFORE", "AFTER", "PUSH", "AND", "OR",
                                          "NOT",    "TRUE",  "FALSE", "END", "SOR"};

const Named kVolumeAttributeFlags[] = {
    {0x00000001, "READ_DISABLED_CAP"}, {0x00000002, "READ_ENABLED_CAP"}, {0x00000004, "READ_STATUS"},
    {0x00000008, "WRITE_DISABLED_CAP"}, {0x00000010, "WRITE_ENABLED_CAP"}, {0x00000020, "WRITE_STATUS"},
    {0x00000040, "LOCK_CAP"},           {0x00000080, "LOCK_STATUS"},       {0x00000200, "STICKY_WRITE"},
    {0x00000400, "MEMORY_MAPPED"},      {0x00000800, "ERASE_POLARITY"},    {0x00001000, "READ_LOCK_CAP"},
    {0x00002000, "READ_LOCK_STATUS"},   {0x00004000, "WRITE_LOCK_CAP"},    {0x00008000, "WRITE_LOCK_STATUS"},
    {0x80000000, "WEAK_ALIGNMENT"},
};

const EFI_GUID kFileSystem2Guid = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
const EFI_GUID kFileSystem3Guid = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

const char* nameOf(std::span<const Named> table, uint32_t value) {
  for (const Named& entry : table) {
    if (entry.value == value) {
      return entry.name;
    }
  }
  return nullptr;
}

// "NAME (0x06)", or "0x06 (unknown)".
std::string valueAndName(std::span<const Named> table, uint32_t value, int digits) {
  const char* name = nameOf(table, value);
  return name ? std::string(name) + " (" + hex(value, digits) + ")" : hex(value, digits) + " (unknown)";
}

// The names of the flags set in value, comma-separated.
std::string flagNames(std::span<const Named> table, uint32_t value) {
  std::string names;
  for (const Named& flag : table) {
    if (value & flag.value) {
      names += (names.empty() ? "" : ", ") + std::string(flag.name);
    }
  }
  return names;
}

// "0x40 (checksum)": the value and the names of its set flags.
std::string flags(std::span<const Named> table, uint32_t value, int digits) {
  std::string names = flagNames(table, value);
  return names.empty() ? hex(value, digits) : hex(value, digits) + " (" + names + ")";
}

std::string validity(bool valid) { return valid ? "valid" : "invalid"; }

size_t alignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// A bounds-checked window on the input; offsets in messages are from the start of the input.
class ByteView {
 public:
  ByteView(std::span<const uint8_t> bytes, size_t origin) : bytes_(bytes), origin_(origin) {}

  size_t size() const { return bytes_.size(); }
  uint64_t at(uint64_t offset) const { return origin_ + offset; }
  std::span<const uint8_t> bytes() const { return bytes_; }

  uint8_t u8(uint64_t offset) const { return static_cast<uint8_t>(read(offset, 1)); }
  uint16_t u16(uint64_t offset) const { return static_cast<uint16_t>(read(offset, 2)); }
  uint32_t u32(uint64_t offset) const { return static_cast<uint32_t>(read(offset, 4)); }
  uint64_t u64(uint64_t offset) const { return read(offset, 8); }

  EFI_GUID guid(uint64_t offset) const {
    EFI_GUID guid{u32(offset), u16(offset + 4), u16(offset + 6), {}};
    for (size_t i = 0; i < sizeof guid.Data4; i++) {
      guid.Data4[i] = u8(offset + 8 + i);
    }
    return guid;
  }

  // Offsets and counts are 64-bit so that sizes read from the input cannot wrap.
  ByteView slice(uint64_t offset, uint64_t count) const {
    require(offset, count);
    return ByteView(bytes_.subspan(offset, count), origin_ + offset);
  }

 private:
  void require(uint64_t offset, uint64_t count) const {
    if (offset > bytes_.size() || count > bytes_.size() - offset) {
      throw ImageError(hex(count) + " bytes at " + hex(at(offset)) + " run past the end of the data at " +
                       hex(at(bytes_.size())));
    }
  }

  // Little-endian, whatever the host.
  uint64_t read(uint64_t offset, size_t count) const {
    require(offset, count);
    uint64_t value = 0;
    for (size_t i = count; i-- > 0;) {
      value = value << 8 | bytes_[offset + i];
    }
    return value;
  }

  std::span<const uint8_t> bytes_;
  size_t origin_;
};

// The text being written, one indentation step per nesting level, and the problems found.
class Writer {
 public:
  void line(const std::string& text) { text_ << std::string(2 * depth_, ' ') << text << '\n'; }
  void field(std::string_view label, const std::string& value) {
    line(std::string(label) + std::string(label.size() < kLabelWidth ? kLabelWidth - label.size() : 1, ' ') + value);
  }
  void problem(const std::string& text) { problems_.push_back(text); }

  ImageDescription finish() { return {text_.str(), problems_}; }

  class Nested {
   public:
    explicit Nested(Writer& writer) : writer_(writer) { writer_.depth_++; }
    ~Nested() { writer_.depth_--; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    Writer& writer_;
  };

 private:
  static constexpr size_t kLabelWidth = 18;
  std::ostringstream text_;
  std::vector<std::string> problems_;
  int depth_ = 0;
};

std::string guidText(const EFI_GUID& guid) {
  if (guid == kFileSystem2Guid) {
    return "EFI_FIRMWARE_FILE_SYSTEM2_GUID";
  }
  if (guid == kFileSystem3Guid) {
    return "EFI_FIRMWARE_FILE_SYSTEM3_GUID";
  }
  return guidName(guid);
}

uint8_t sum8(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t byte : bytes) {
    sum = static_cast<uint8_t>(sum + byte);
  }
  return sum;
}

// ---- PE32 ----

std::string sectionName(ByteView header) {
  std::string name;
  for (size_t i = 0; i < kSectionNameSize && header.u8(i) != 0; i++) {
    uint8_t c = header.u8(i);
    name += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return name;
}

// The bytes of the image at an RVA, through the section that holds them (or the headers).
ByteView atRva(ByteView image, const Pe32Layout& layout, uint32_t rva, uint32_t size, const char* what) {
  for (const Pe32Section& section : layout.sections) {
    if (rva >= section.virtualAddress && rva - section.virtualAddress <= section.rawSize &&
        size <= section.rawSize - (rva - section.virtualAddress)) {
      return image.slice(uint64_t{section.rawOffset} + (rva - section.virtualAddress), size);
    }
  }
  if (rva < layout.sizeOfHeaders && size <= layout.sizeOfHeaders - rva) {
    return image.slice(rva, size);
  }
  throw ImageError(std::string(what) + " (RVA " + hex(rva) + ", " + hex(size) + " bytes) lies in no section of the file");
}

// The RVAs of the 32-bit words the base relocation table relocates (padding excluded).
std::vector<uint32_t> relocatedWords(ByteView table) {
  std::vector<uint32_t> words;
  for (size_t block = 0; block < table.size();) {
    uint32_t page = table.u32(block);
    uint32_t blockSize = table.u32(block + 4);
    if (blockSize < kRelocationBlockHeaderSize || blockSize % 2 != 0 || blockSize > table.size() - block) {
      throw ImageError("base relocation block at " + hex(table.at(block)) + ": size " + hex(blockSize) +
                       " does not fit the table");
    }
    for (size_t entry = block + kRelocationBlockHeaderSize; entry < block + blockSize; entry += 2) {
      uint16_t value = table.u16(entry);
      unsigned type = value >> kRelocationTypeShift;
      if (type == kRelocationBasedAbsolute) {
        continue;
      }
      if (type != kRelocationBasedHighLow) {
        throw ImageError("base relocation at " + hex(table.at(entry)) + ": type " + std::to_string(type) +
                         " is not the 32-bit relocation of an IA-32 image");
      }
      words.push_back(page + (value & kRelocationOffsetMask));
    }
    block += blockSize;
  }
  return words;
}

void describePe32(ByteView image, Writer& out) {
  Pe32Layout layout = decodePe32(image.bytes());
  std::string where = "PE32 image at " + hex(image.at(0));
  // What a loader refuses: an entry point in no section of the image, and a section
  // whose raw data the file does not hold.
  uint32_t entryPoint = layout.entryPointRva;
  bool entryInSection = std::any_of(layout.sections.begin(), layout.sections.end(), [&](const Pe32Section& section) {
    return entryPoint >= section.virtualAddress &&
           entryPoint - section.virtualAddress < std::max(section.virtualSize, section.rawSize);
  });
  if (entryPoint >= layout.sizeOfImage || !entryInSection) {
    out.problem(where + ": entry point RVA " + hex(entryPoint, 8) + " lies outside the image (" +
                hex(layout.sizeOfImage) + " bytes" + (entryPoint < layout.sizeOfImage ? ", in no section" : "") + ")");
  }
  for (const Pe32Section& section : layout.sections) {
    if (section.rawSize != 0 && uint64_t{section.rawOffset} + section.rawSize > image.size()) {
      out.problem(where + ": section " + section.name + ": raw data " + hex(section.rawOffset) + ".." +
                  hex(uint64_t{section.rawOffset} + section.rawSize) + " runs past the end of the file at " +
                  hex(image.size()));
    }
  }

  out.line("PE32 image, " + hex(image.size()) + " bytes");
  Writer::Nested nested(out);
  out.field("machine", valueAndName(kMachines, layout.machine, 4));
  out.field("subsystem", valueAndName(kSubsystems, layout.subsystem, 0));
  out.field("entry point", "RVA " + hex(layout.entryPointRva, 8));
  out.field("image size", hex(layout.sizeOfImage, 8));
  out.field("sections", std::to_string(layout.sections.size()));
  {
    Writer::Nested inSections(out);
    for (const Pe32Section& section : layout.sections) {
      char row[64];
      std::snprintf(row, sizeof row, "%-8s  virtual size 0x%08X  raw size 0x%08X", section.name.c_str(),
                    section.virtualSize, section.rawSize);
      out.line(row);
    }
  }
  out.field("base relocations", std::to_string(layout.relocations.size()));
  out.field("import table", layout.hasImports ? "present" : "none");
}

// ---- Firmware file ----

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
    uint32_t next = i + 3 < text.size() ? text.u16(i + 2) : 0;
    if (high && next >= 0xDC00 && next < 0xE000) {
      append(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
      i += 2;
    } else {
      append(unit >= 0xD800 && unit < 0xE000 ? kReplacement : unit);
    }
  }
  return utf8;
}

void describeDependencies(ByteView expression, Writer& out) {
  for (size_t offset = 0;;) {
    if (offset >= expression.size()) {
      throw ImageError("dependency expression at " + hex(expression.at(0)) + " ends without END");
    }
    uint8_t opcode = expression.u8(offset);
    if (opcode > kLastDependencyOpcode) {
      throw ImageError("dependency expression: unknown opcode " + hex(opcode, 2) + " at " +
                       hex(expression.at(offset)));
    }
    std::string step = kDependencyOpcodes[opcode];
    offset++;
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

void describeSections(ByteView data, Writer& out) {
  for (size_t offset = 0; offset < data.size(); offset = alignUp(offset, kSectionAlignment)) {
    uint32_t word = data.u32(offset);
    uint8_t type = static_cast<uint8_t>(word >> kSectionTypeShift);
    size_t headerSize = (word & kSectionSizeMask) == kSectionSizeExtended ? kExtendedSectionHeader : kSectionHeader;
    size_t size = headerSize == kSectionHeader ? word & kSectionSizeMask : data.u32(offset + kSectionHeader);
    if (size < headerSize || size > data.size() - offset) {
      throw ImageError("section at " + hex(data.at(offset)) + ": size " + hex(size) +
                       (size < headerSize ? " is smaller than its header" : " runs past the end of the file"));
    }
    ByteView body = data.slice(offset + headerSize, size - headerSize);
    out.line("section " + valueAndName(kSectionTypes, type, 2) + ", " + hex(size) + " bytes");
    Writer::Nested nested(out);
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
  unsigned alignmentIndex = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> kFileDataAlignmentShift;
  uint32_t alignment = (attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) ? kFileDataAlignments2[alignmentIndex]
                                                                   : kFileDataAlignments[alignmentIndex];
  return alignment == 1 ? text : text + ", data aligned to " + hex(alignment);
}

// "0xF8 (header construction, header valid, data valid; erase polarity 1)".
std::string fileState(uint8_t state, bool erasePolarity) {
  std::string names = flagNames(kFileStateBits, erasePolarity ? static_cast<uint8_t>(~state) : state);
  return hex(state, 2) + " (" + (names.empty() ? "nothing set" : names) + "; erase polarity " +
         (erasePolarity ? "1" : "0") + ")";
}

// Describes the file at the start of the bytes and returns its size. A standalone file
// shows its erase polarity in the state's unused high bit.
size_t describeFile(ByteView bytes, std::optional<bool> volumeErasePolarity, Writer& out) {
  std::string where = "firmware file at " + hex(bytes.at(0));
  if (bytes.size() < kFileHeaderSize) {
    throw ImageError(where + ": " + hex(bytes.size()) + " bytes is too short for a file header (" +
                     hex(kFileHeaderSize) + " bytes)");
  }
  uint8_t attributes = bytes.u8(kFileAttributes);
  bool large = attributes & FFS_ATTRIB_LARGE_FILE;
  size_t headerSize = large ? kLargeFileHeaderSize : kFileHeaderSize;
  uint64_t size = large ? bytes.u64(kFileExtendedSize) : bytes.u32(kFileSize) & kSectionSizeMask;
  if (size < headerSize || size > bytes.size()) {
    throw ImageError(where + ": size " + hex(size) +
                     (size < headerSize ? " is smaller than its header"
                                        : " runs past the end of the data at " + hex(bytes.at(bytes.size()))));
  }
  ByteView header = bytes.slice(0, headerSize);
  ByteView data = bytes.slice(headerSize, size - headerSize);
  uint8_t type = bytes.u8(kFileType);
  uint8_t state = bytes.u8(kFileState);
  bool erasePolarity = volumeErasePolarity.value_or((state & kStateUnusedHighBit) != 0);

  // The header checksum makes the header sum to zero with the state and data checksum left out.
  bool headerValid = static_cast<uint8_t>(sum8(header.bytes()) - bytes.u8(kFileDataChecksum) - state) == 0;
  uint8_t dataChecksum = bytes.u8(kFileDataChecksum);
  bool dataValid = (attributes & FFS_ATTRIB_CHECKSUM)
                       ? static_cast<uint8_t>(sum8(data.bytes()) + dataChecksum) == 0
                       : dataChecksum == FFS_FIXED_CHECKSUM;

  out.line(where);
  Writer::Nested nested(out);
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
  auto highest = static_cast<uint8_t>(setBits == 0 ? 0 : 1u << (31 - __builtin_clz(setBits)));
  if (highest != EFI_FILE_DATA_VALID) {
    const char* name = nameOf(kFileStateBits, highest);
    out.problem(where + ": state " + (name ? std::string(name) : std::string("nothing set")) +
                ", not data valid: a PEI Foundation does not take the file");
  }
  if (nameOf(kFileTypes, type) && type != EFI_FV_FILETYPE_RAW && type != EFI_FV_FILETYPE_FFS_PAD) {
    describeSections(data, out);
  }
  return size;
}

// ---- Firmware volume ----

void describeVolume(ByteView volume, Writer& out) {
  if (volume.size() < kVolumeBlockMap + kBlockMapEntrySize) {
    throw ImageError("firmware volume: " + hex(volume.size()) + " bytes is too short for its header");
  }
  uint64_t length = volume.u64(kVolumeLength);
  uint16_t headerLength = volume.u16(kVolumeHeaderLength);
  if (length > volume.size()) {
    throw ImageError("firmware volume: length " + hex(length) + " runs past the end of the " + hex(volume.size()) +
                     " bytes");
  }
  if (headerLength < kVolumeBlockMap + kBlockMapEntrySize || headerLength % 2 != 0 || headerLength > length) {
    throw ImageError("firmware volume: header length " + hex(headerLength) + " is not an even size from " +
                     hex(kVolumeBlockMap + kBlockMapEntrySize) + " to the volume length");
  }
  ByteView header = volume.slice(0, headerLength);
  uint16_t sum = 0;
  for (size_t i = 0; i < headerLength; i += 2) {
    sum = static_cast<uint16_t>(sum + header.u16(i));
  }
  uint32_t attributes = volume.u32(kVolumeAttributes);
  bool erasePolarity = attributes & EFI_FVB2_ERASE_POLARITY;

  out.line("firmware volume, " + hex(volume.size()) + " bytes");
  Writer::Nested nested(out);
  out.field("length", hex(length));
  out.field("signature", std::string(kVolumeSignatureText));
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
    mapped += uint64_t{blocks} * blockLength;
  }
  if (mapped != length) {
    out.problem("firmware volume: the block map covers " + hex(mapped) + " bytes, not the length " + hex(length));
  }
  out.field("file system", guidText(volume.guid(kVolumeFileSystemGuid)));

  uint64_t filesStart = headerLength;
  if (uint16_t extHeader = volume.u16(kVolumeExtHeaderOffset); extHeader != 0) {
    out.field("volume name", formatGuid(volume.guid(extHeader)));
    filesStart = extHeader + volume.u32(extHeader + sizeof(EFI_GUID));
    if (filesStart < extHeader + kVolumeExtHeaderSize || filesStart > length) {
      throw ImageError("firmware volume: the extended header at " + hex(extHeader) + " runs past the volume");
    }
  }

  ByteView files = volume.slice(0, length);
  const uint8_t erased = erasePolarity ? 0xFF : 0x00;
  for (size_t offset = alignUp(filesStart, kFileAlignment); offset < length;) {
    ByteView rest = files.slice(offset, length - offset);
    ByteView head = rest.slice(0, std::min(rest.size(), kFileHeaderSize));
    if (std::all_of(head.bytes().begin(), head.bytes().end(), [&](uint8_t byte) { return byte == erased; })) {
      out.line("erased from " + hex(offset) + " to the end, " + hex(length - offset) + " bytes");
      return;
    }
    size_t size = describeFile(rest, erasePolarity, out);
    offset = alignUp(offset + size, kFileAlignment);
  }
}

}  // namespace

Pe32Layout decodePe32(std::span<const uint8_t> bytes) {
  ByteView image(bytes, 0);
  if (image.size() < kDosHeaderSize) {
    throw ImageError("PE32 image at " + hex(image.at(0)) + ": " + hex(image.size()) +
                     " bytes is too short for the DOS header (" + hex(kDosHeaderSize) + " bytes)");
  }
  if (image.u16(0) != kDosSignature) {
    throw ImageError("PE32 image at " + hex(image.at(0)) + ": no MZ signature");
  }
  uint32_t pe = image.u32(kDosPeHeaderOffset);
  if (image.u32(pe) != kPeSignature) {
    throw ImageError("PE32 image at " + hex(image.at(0)) + ": bad PE signature at " + hex(image.at(pe)));
  }
  size_t optionalStart = pe + kPeSignatureSize + kCoffHeaderSize;
  ByteView coff = image.slice(pe + kPeSignatureSize, kCoffHeaderSize);
  uint16_t sizeOfOptionalHeader = coff.u16(kCoffSizeOfOptionalHeader);
  ByteView optional = image.slice(optionalStart, sizeOfOptionalHeader);
  if (optional.u16(0) != kPe32Magic) {
    throw ImageError("PE32 image at " + hex(image.at(0)) + ": optional header magic " + hex(optional.u16(0), 4) +
                     " is not PE32's " + hex(kPe32Magic, 4));
  }
  uint32_t directoryCount = optional.u32(kOptionalNumberOfRvaAndSizes);
  if (directoryCount > (optional.size() - kOptionalDataDirectories) / kDataDirectorySize) {
    throw ImageError("PE32 image at " + hex(image.at(0)) + ": " + std::to_string(directoryCount) +
                     " data directories do not fit the optional header");
  }
  auto directory = [&](uint32_t index) {
    size_t entry = kOptionalDataDirectories + index * kDataDirectorySize;
    return index < directoryCount ? std::pair{optional.u32(entry), optional.u32(entry + 4)} : std::pair{0u, 0u};
  };

  Pe32Layout layout;
  layout.machine = coff.u16(kCoffMachine);
  layout.subsystem = optional.u16(kOptionalSubsystem);
  layout.entryPointRva = optional.u32(kOptionalEntryPoint);
  layout.imageBase = optional.u32(kOptionalImageBase);
  layout.sizeOfImage = optional.u32(kOptionalSizeOfImage);
  layout.sizeOfHeaders = optional.u32(kOptionalSizeOfHeaders);
  uint16_t sectionCount = coff.u16(kCoffNumberOfSections);
  ByteView table = image.slice(optionalStart + sizeOfOptionalHeader, sectionCount * kSectionHeaderSize);
  for (size_t i = 0; i < sectionCount; i++) {
    ByteView header = table.slice(i * kSectionHeaderSize, kSectionHeaderSize);
    layout.sections.push_back({sectionName(header), header.u32(kSectionVirtualSize),
                               header.u32(kSectionVirtualAddress), header.u32(kSectionRawSize),
                               header.u32(kSectionRawOffset), header.u32(kSectionCharacteristics)});
  }
  auto [relocationRva, relocationSize] = directory(kBaseRelocationDirectory);
  if (relocationSize != 0) {
    layout.relocations = relocatedWords(atRva(image, layout, relocationRva, relocationSize, "the base relocation table"));
  }
  layout.hasImports = directory(kImportDirectory).second != 0;
  return layout;
}

ImageDescription describeImage(std::span<const uint8_t> bytes) {
  ByteView input(bytes, 0);
  Writer out;
  auto hasVolumeSignature = [&] {
    return bytes.size() >= kVolumeSignature + kVolumeSignatureText.size() &&
           std::string_view(reinterpret_cast<const char*>(bytes.data()) + kVolumeSignature,
                            kVolumeSignatureText.size()) == kVolumeSignatureText;
  };
  if (bytes.size() >= 2 && input.u16(0) == kDosSignature) {
    describePe32(input, out);
  } else if (hasVolumeSignature()) {
    describeVolume(input, out);
  } else if (bytes.size() >= kFileHeaderSize && nameOf(kFileTypes, input.u8(kFileType))) {
    describeFile(input, std::nullopt, out);
  } else {
    throw ImageError("not a PE32 image (no MZ), a firmware volume (no " + std::string(kVolumeSignatureText) +
                     " at " + hex(kVolumeSignature) + ") or a firmware file (" +
                     (bytes.size() < kFileHeaderSize ? "too short: " + std::to_string(bytes.size()) + " bytes"
                                                     : "no known file type at " + hex(kFileType)) +
                     ")");
  }
  return out.finish();
}

}  // namespace sim
