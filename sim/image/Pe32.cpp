/*
 * Turns the bytes of a PE32 image into a Pe32Layout and prints that layout for a reader.
 * decodePe32 walks the headers in file order, each one giving the position of the next, then fills
 * the section list, and only after that follows the relocation directory, because finding an RVA
 * in the file needs the sections. Malformed headers or relocations end decoding with ImageError.
 * describePe32 decodes first, then reports an unusable entry point or truncated sections as
 * problems and still prints the whole description.
 */
#include "image/Pe32.h"

#include <algorithm>

#include "base/Text.h"
#include "image/ByteView.h"
#include "image/DescriptionWriter.h"

namespace sim {

namespace {

constexpr size_t kDosHeaderSize = 0x40;
constexpr size_t kDosPeHeaderOffset = 0x3C;    // e_lfanew
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr size_t kPeSignatureSize = 4;
constexpr size_t kCoffHeaderSize = 20;
// Offsets from the start of the COFF header, which follows the four signature bytes.
constexpr size_t kCoffMachine = 0;
constexpr size_t kCoffNumberOfSections = 2;
constexpr size_t kCoffPointerToSymbolTable = 8;
constexpr size_t kCoffNumberOfSymbols = 12;
constexpr size_t kCoffSizeOfOptionalHeader = 16;
constexpr size_t kCoffSymbolSize = 18;
constexpr uint16_t kPe32Magic = 0x10B;
// Offsets in the PE32 optional header.
constexpr size_t kOptionalEntryPoint = 16;
constexpr size_t kOptionalImageBase = 28;
constexpr size_t kOptionalSizeOfImage = 56;
constexpr size_t kOptionalSizeOfHeaders = 60;
constexpr size_t kOptionalSubsystem = 68;
constexpr size_t kOptionalNumberOfRvaAndSizes = 92;
// The data directories end the optional header, eight bytes each: an RVA, then a size.
constexpr size_t kOptionalDataDirectories = 96;
constexpr size_t kDataDirectorySize = 8;
// Indexes into the data directories, not byte offsets: entry 5 starts at 96 + 5 * 8 = 136 in the
// optional header.
constexpr uint32_t kImportDirectory = 1;
constexpr uint32_t kBaseRelocationDirectory = 5;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSectionNameSize = 8;
// Offsets from the start of one 40-byte section header.
constexpr size_t kSectionVirtualSize = 8;
constexpr size_t kSectionVirtualAddress = 12;
constexpr size_t kSectionRawSize = 16;
constexpr size_t kSectionRawOffset = 20;
constexpr size_t kSectionCharacteristics = 36;
constexpr size_t kRelocationBlockHeaderSize = 8;
// A relocation entry is 16 bits: the type in the top four, the offset within the block's page in
// the low twelve.
constexpr unsigned kRelocationTypeShift = 12;
constexpr unsigned kRelocationBasedAbsolute = 0;  // padding, relocates nothing
constexpr unsigned kRelocationBasedHighLow = 3;   // a 32-bit address
constexpr uint16_t kRelocationOffsetMask = 0x0FFF;

// Names for the description only: decodePe32 stores the machine and subsystem without refusing a
// value.
const NamedValue kMachines[] = {
    {IMAGE_FILE_MACHINE_I386, "i386"}, {0x8664, "x64"}, {0xAA64, "AArch64"}, {0x01C2, "ARM Thumb"}};

const NamedValue kSubsystems[] = {{10, "EFI application"},
                                  {IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, "EFI boot-service driver"},
                                  {12, "EFI runtime driver"},
                                  {13, "EFI ROM"}};

// The name field is padded with NULs, but a name of exactly eight characters has no terminator, so
// the index limit must be tested before the byte is read. Bytes outside printable ASCII become
// '?', which keeps control characters out of messages and the description.
std::string sectionName(ByteView header) {
  std::string name;
  for (size_t i = 0; i < kSectionNameSize && header.u8(i) != 0; i++) {
    uint8_t c = header.u8(i);
    name += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return name;
}

// A section name longer than eight characters, as a linker writes the names of the
// debug sections: "/N", N the offset of the name in the COFF string table that follows
// the symbol table. A name that cannot be found there stays as it is.
std::string longSectionName(ByteView image, ByteView coff, const std::string& name) {
  uint64_t symbols = coff.u32(kCoffPointerToSymbolTable);
  // With the symbol table at 0x400 and 10 symbols of 18 bytes, the string table starts at 0x400 +
  // 180 = 0x4B4, and "/4" names the string at 0x4B8. The sum is 64-bit because 32-bit header
  // values could wrap.
  uint64_t strings = symbols + uint64_t{coff.u32(kCoffNumberOfSymbols)} * kCoffSymbolSize;
  // At least one digit must follow the slash and nothing else may, so stoull below has a number to
  // parse; the eight-byte field limits it to seven digits. A symbol table offset of zero means the
  // image has no COFF symbols, hence no string table to look in.
  if (name.size() < 2 || name[0] != '/' || name.find_first_not_of("0123456789", 1) != std::string::npos ||
      symbols == 0 || strings >= image.size()) {
    return name;
  }
  std::string longName;
  // Stops at the terminating NUL or at the end of the file, whichever comes first.
  for (uint64_t at = strings + std::stoull(name.substr(1)); at < image.size() && image.u8(at) != 0; at++) {
    longName += static_cast<char>(image.u8(at));
  }
  return longName.empty() ? name : longName;
}

// The bytes of the image at an RVA, through the section that holds them (or the headers).
ByteView atRva(ByteView image, const Pe32Layout& layout, uint32_t rva, uint32_t size, const char* what) {
  for (const Pe32Section& section : layout.sections) {
    // The whole range must lie in the section's raw data, since bytes that exist only in its
    // virtual size are not in the file. Testing by subtraction, after rva is known not to be below
    // the section, avoids the 32-bit wrap that rva + size could have. For a section at RVA 0x1000
    // with raw size 0x200 at file offset 0x400, RVA 0x1010 with size 0x20 gives file offset 0x410.
    if (rva >= section.virtualAddress && rva - section.virtualAddress <= section.rawSize &&
        size <= section.rawSize - (rva - section.virtualAddress)) {
      return image.slice(uint64_t{section.rawOffset} + (rva - section.virtualAddress), size);
    }
  }
  // The headers are loaded at the image base as they lie in the file, so here the RVA is also the
  // file offset.
  if (rva < layout.sizeOfHeaders && size <= layout.sizeOfHeaders - rva) {
    return image.slice(rva, size);
  }
  throw ImageError(std::string(what) + " (RVA " + hex(rva) + ", " + hex(size) +
                   " bytes) lies in no section of the file");
}

// The RVAs of the 32-bit words the base relocation table relocates (padding excluded).
std::vector<uint32_t> relocatedWords(ByteView table) {
  std::vector<uint32_t> words;
  // The table is a run of blocks, one for each page, whose sizes include their own header; the
  // step to the next block is at the end of the loop.
  for (size_t block = 0; block < table.size();) {
    uint32_t page = table.u32(block);
    uint32_t blockSize = table.u32(block + 4);
    // A size below the header's eight bytes would let a zero stall the loop, and an odd one would
    // split the last 16-bit entry.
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
      // In the block of page 0x1000 the entry 0x3004 has type 3 and offset 4, so the word at RVA
      // 0x1004 is relocated.
      words.push_back(page + (value & kRelocationOffsetMask));
    }
    block += blockSize;
  }
  return words;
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
  // With the PE signature at 0x80, the COFF header starts at 0x84 and the optional header at 0x98.
  size_t optionalStart = pe + kPeSignatureSize + kCoffHeaderSize;
  ByteView coff = image.slice(pe + kPeSignatureSize, kCoffHeaderSize);
  uint16_t sizeOfOptionalHeader = coff.u16(kCoffSizeOfOptionalHeader);
  ByteView optional = image.slice(optionalStart, sizeOfOptionalHeader);
  if (optional.u16(0) != kPe32Magic) {
    throw ImageError("PE32 image at " + hex(image.at(0)) + ": optional header magic " + hex(optional.u16(0), 4) +
                     " is not PE32's " + hex(kPe32Magic, 4));
  }
  uint32_t directoryCount = optional.u32(kOptionalNumberOfRvaAndSizes);
  // An optional header of 0xE0 bytes has room for (224 - 96) / 8 = 16 directories; a higher count
  // would place entries in the section table.
  if (directoryCount > (optional.size() - kOptionalDataDirectories) / kDataDirectorySize) {
    throw ImageError("PE32 image at " + hex(image.at(0)) + ": " + std::to_string(directoryCount) +
                     " data directories do not fit the optional header");
  }
  // A directory beyond the image's own count reads as RVA 0 and size 0, the same as one that is
  // present but empty, so callers test only the size.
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
  // The section table follows the optional header at its declared size, not at a fixed one: 0x98 +
  // 0xE0 = 0x178 in the example above.
  ByteView table = image.slice(optionalStart + sizeOfOptionalHeader, uint64_t{sectionCount} * kSectionHeaderSize);
  for (size_t i = 0; i < sectionCount; i++) {
    ByteView header = table.slice(uint64_t{i} * kSectionHeaderSize, kSectionHeaderSize);
    layout.sections.push_back({longSectionName(image, coff, sectionName(header)), header.u32(kSectionVirtualSize),
                               header.u32(kSectionVirtualAddress), header.u32(kSectionRawSize),
                               header.u32(kSectionRawOffset), header.u32(kSectionCharacteristics)});
  }
  // This has to follow the section loop, because atRva searches layout.sections.
  auto [relocationRva, relocationSize] = directory(kBaseRelocationDirectory);
  if (relocationSize != 0) {
    layout.relocations =
        relocatedWords(atRva(image, layout, relocationRva, relocationSize, "the base relocation table"));
  }
  // Only the directory's size is looked at; the import table itself is not decoded.
  layout.hasImports = directory(kImportDirectory).second != 0;
  return layout;
}

void describePe32(ByteView image, DescriptionWriter& out) {
  Pe32Layout layout = decodePe32(image.bytes());
  std::string where = "PE32 image at " + hex(image.at(0));
  // What a loader refuses: an entry point in no section of the image, and a section
  // whose raw data the file does not hold.
  uint32_t entryPoint = layout.entryPointRva;
  // The larger of the two sizes counts as the section's extent, as raw data may be padded past the
  // virtual size and the virtual size may exceed the raw data.
  bool entryInSection = std::any_of(layout.sections.begin(), layout.sections.end(), [&](const Pe32Section& section) {
    return entryPoint >= section.virtualAddress &&
           entryPoint - section.virtualAddress < std::max(section.virtualSize, section.rawSize);
  });
  if (entryPoint >= layout.sizeOfImage || !entryInSection) {
    out.problem(where + ": entry point RVA " + hex(entryPoint, 8) + " lies outside the image (" +
                hex(layout.sizeOfImage) + " bytes" + (entryPoint < layout.sizeOfImage ? ", in no section" : "") + ")");
  }
  for (const Pe32Section& section : layout.sections) {
    // A section without raw data, such as one of zero-initialized data, takes nothing from the
    // file, so its offset is not checked. The 64-bit sum keeps a large offset from wrapping back
    // into the file.
    if (section.rawSize != 0 && uint64_t{section.rawOffset} + section.rawSize > image.size()) {
      out.problem(where + ": section " + section.name + ": raw data " + hex(section.rawOffset) + ".." +
                  hex(uint64_t{section.rawOffset} + section.rawSize) + " runs past the end of the file at " +
                  hex(image.size()));
    }
  }

  out.line("PE32 image, " + hex(image.size()) + " bytes");
  DescriptionWriter::Nested nested(out);
  out.field("machine", valueAndName(kMachines, layout.machine, 4));
  out.field("subsystem", valueAndName(kSubsystems, layout.subsystem, 0));
  out.field("entry point", "RVA " + hex(layout.entryPointRva, 8));
  out.field("image size", hex(layout.sizeOfImage, 8));
  out.field("sections", std::to_string(layout.sections.size()));
  {
    // The inner block ends this nesting before the fields that follow the section list.
    DescriptionWriter::Nested inSections(out);
    for (const Pe32Section& section : layout.sections) {
      out.line(format("%-8s  virtual size 0x%08X  raw size 0x%08X", section.name.c_str(), section.virtualSize,
                      section.rawSize));
    }
  }
  out.field("base relocations", std::to_string(layout.relocations.size()));
  out.field("import table", layout.hasImports ? "present" : "none");
}

// ---- Firmware file ----

}  // namespace sim
