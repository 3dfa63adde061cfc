#include "image/LineTable.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/Text.h"
#include "image/ByteView.h"
#include "image/ImageError.h"
#include "image/Pe32.h"

namespace sim {

namespace {

// Unit headers.
constexpr uint32_t kDwarf64Escape = 0xFFFFFFFF;  // an initial length of 64-bit DWARF follows
constexpr uint8_t DW_UT_compile = 0x01;
constexpr uint8_t DW_UT_partial = 0x03;
// The attributes of a compilation unit the line table needs.
constexpr uint64_t DW_AT_stmt_list = 0x10;
constexpr uint64_t DW_AT_comp_dir = 0x1B;
// Attribute forms: those that carry a string or a length, or depend on the unit; the
// others have a fixed size (kFixedForms) or are a LEB128 number (kNumberForms).
constexpr uint64_t DW_FORM_addr = 0x01;
constexpr uint64_t DW_FORM_block2 = 0x03;
constexpr uint64_t DW_FORM_block4 = 0x04;
constexpr uint64_t DW_FORM_string = 0x08;
constexpr uint64_t DW_FORM_block = 0x09;
constexpr uint64_t DW_FORM_block1 = 0x0A;
constexpr uint64_t DW_FORM_sdata = 0x0D;
constexpr uint64_t DW_FORM_strp = 0x0E;
constexpr uint64_t DW_FORM_ref_addr = 0x10;
constexpr uint64_t DW_FORM_indirect = 0x16;
constexpr uint64_t DW_FORM_sec_offset = 0x17;
constexpr uint64_t DW_FORM_exprloc = 0x18;
constexpr uint64_t DW_FORM_flag_present = 0x19;
constexpr uint64_t DW_FORM_strp_sup = 0x1D;
constexpr uint64_t DW_FORM_line_strp = 0x1F;
constexpr uint64_t DW_FORM_implicit_const = 0x21;
struct FixedForm {
  uint64_t form;
  unsigned bytes;
};
constexpr FixedForm kFixedForms[] = {
    // data2, data4, data8, data1, flag, ref1, ref2, ref4, ref8
    {0x05, 2},
    {0x06, 4},
    {0x07, 8},
    {0x0B, 1},
    {0x0C, 1},
    {0x11, 1},
    {0x12, 2},
    {0x13, 4},
    {0x14, 8},
    // ref_sup4, data16, ref_sig8, ref_sup8
    {0x1C, 4},
    {0x1E, 16},
    {0x20, 8},
    {0x24, 8},
    // strx1 to strx4, addrx1 to addrx4
    {0x25, 1},
    {0x26, 2},
    {0x27, 3},
    {0x28, 4},
    {0x29, 1},
    {0x2A, 2},
    {0x2B, 3},
    {0x2C, 4},
};
// udata, ref_udata, strx, addrx, loclistx, rnglistx
constexpr uint64_t kNumberForms[] = {0x0F, 0x15, 0x1A, 0x1B, 0x22, 0x23};

// Line program opcodes.
constexpr uint8_t DW_LNS_copy = 1;
constexpr uint8_t DW_LNS_advance_pc = 2;
constexpr uint8_t DW_LNS_advance_line = 3;
constexpr uint8_t DW_LNS_set_file = 4;
constexpr uint8_t DW_LNS_const_add_pc = 8;
constexpr uint8_t DW_LNS_fixed_advance_pc = 9;
constexpr uint8_t DW_LNE_end_sequence = 1;
constexpr uint8_t DW_LNE_set_address = 2;
constexpr uint8_t DW_LNE_define_file = 3;
// The content of a directory or file entry of a version 5 header.
constexpr uint64_t DW_LNCT_path = 1;
constexpr uint64_t DW_LNCT_directory_index = 2;

// Sequential reads from a section; ByteView checks the bounds.
class Reader {
 public:
  Reader(ByteView view, uint64_t offset) : view_(view), offset_(offset) {}

  uint64_t offset() const { return offset_; }
  void seek(uint64_t offset) { offset_ = offset; }
  // The offset in the image, for messages.
  std::string where() const { return hex(view_.at(offset_)); }

  uint64_t fixed(unsigned bytes) {
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; i++) {
      value |= uint64_t{view_.u8(offset_ + i)} << (8 * i);
    }
    offset_ += bytes;
    return value;
  }
  uint8_t u8() { return static_cast<uint8_t>(fixed(1)); }
  uint64_t uleb() {
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      uint8_t byte = u8();
      if (shift < 64) {
        value |= uint64_t{byte & 0x7Fu} << shift;
      }
      if ((byte & 0x80) == 0) {
        return value;
      }
    }
  }
  int64_t sleb() {
    uint64_t value = 0;
    unsigned shift = 0;
    uint8_t byte;
    do {
      byte = u8();
      if (shift < 64) {
        value |= uint64_t{byte & 0x7Fu} << shift;
      }
      shift += 7;
    } while ((byte & 0x80) != 0);
    if (shift < 64 && (byte & 0x40) != 0) {
      value |= ~uint64_t{0} << shift;
    }
    return static_cast<int64_t>(value);
  }
  std::string string() {
    std::string text;
    for (uint8_t c; (c = u8()) != 0;) {
      text += static_cast<char>(c);
    }
    return text;
  }
  void skip(uint64_t bytes) {
    view_.slice(offset_, bytes);
    offset_ += bytes;
  }

 private:
  ByteView view_;
  uint64_t offset_;
};

struct DebugSection {
  ByteView bytes;
  uint32_t address;  // where the image would load it
};
struct DebugSections {
  std::optional<DebugSection> line, info, abbrev, str, lineStr;
};

DebugSections debugSections(std::span<const uint8_t> bytes) {
  ByteView image(bytes, 0);
  Pe32Layout layout = decodePe32(bytes);
  DebugSections sections;
  std::pair<const char*, std::optional<DebugSection>*> wanted[] = {{".debug_line", &sections.line},
                                                                   {".debug_info", &sections.info},
                                                                   {".debug_abbrev", &sections.abbrev},
                                                                   {".debug_str", &sections.str},
                                                                   {".debug_line_str", &sections.lineStr}};
  for (const Pe32Section& section : layout.sections) {
    for (auto [name, view] : wanted) {
      if (section.name == name) {
        // Not loaded: the virtual size is the content's, the raw size rounded up.
        uint32_t size = section.virtualSize != 0 ? std::min(section.virtualSize, section.rawSize) : section.rawSize;
        *view = DebugSection{image.slice(section.rawOffset, size), layout.imageBase + section.virtualAddress};
      }
    }
  }
  return sections;
}

// A string of a string section at an offset. lld-link 14 resolves the references of a
// version 5 line table to .debug_line_str to the string's address rather than to its
// offset: an address in the section counts as the offset it stands for.
std::string stringAt(const std::optional<DebugSection>& section, const char* name, uint64_t offset) {
  if (!section) {
    throw ImageError(std::string("a string in ") + name + ", which the image lacks");
  }
  if (offset >= section->bytes.size() && offset - section->address < section->bytes.size()) {
    offset -= section->address;
  }
  return Reader(section->bytes, offset).string();
}

// How a unit encodes what its forms hold.
struct UnitFormat {
  unsigned version;
  unsigned offsetSize;  // 4, or 8 in 64-bit DWARF
  unsigned addressSize;
};

// A unit's initial length; the reader is left after it. Returns the offset of its end.
uint64_t unitEnd(Reader& in, UnitFormat& format) {
  uint64_t length = in.fixed(4);
  format.offsetSize = 4;
  if (length == kDwarf64Escape) {
    length = in.fixed(8);
    format.offsetSize = 8;
  }
  return in.offset() + length;
}

// An attribute's value: a number, or the text of a string form.
struct FormValue {
  uint64_t number = 0;
  std::optional<std::string> text;
};

FormValue readForm(Reader& in, uint64_t form, const UnitFormat& unit, const DebugSections& sections) {
  for (const FixedForm& fixed : kFixedForms) {
    if (fixed.form == form && fixed.bytes > 8) {
      in.skip(fixed.bytes);
      return {};
    }
    if (fixed.form == form) {
      return {in.fixed(fixed.bytes), {}};
    }
  }
  if (std::find(std::begin(kNumberForms), std::end(kNumberForms), form) != std::end(kNumberForms)) {
    return {in.uleb(), {}};
  }
  switch (form) {
    case DW_FORM_addr: return {in.fixed(unit.addressSize), {}};
    case DW_FORM_ref_addr: return {in.fixed(unit.version <= 2 ? unit.addressSize : unit.offsetSize), {}};
    case DW_FORM_sec_offset:
    case DW_FORM_strp_sup: return {in.fixed(unit.offsetSize), {}};
    case DW_FORM_sdata: return {static_cast<uint64_t>(in.sleb()), {}};
    case DW_FORM_string: return {0, in.string()};
    case DW_FORM_strp: return {0, stringAt(sections.str, ".debug_str", in.fixed(unit.offsetSize))};
    case DW_FORM_line_strp: return {0, stringAt(sections.lineStr, ".debug_line_str", in.fixed(unit.offsetSize))};
    case DW_FORM_block1: in.skip(in.u8()); return {};
    case DW_FORM_block2: in.skip(in.fixed(2)); return {};
    case DW_FORM_block4: in.skip(in.fixed(4)); return {};
    case DW_FORM_block:
    case DW_FORM_exprloc: in.skip(in.uleb()); return {};
    case DW_FORM_flag_present:
    case DW_FORM_implicit_const:  // the value is the abbreviation's
      return {};
    case DW_FORM_indirect: return readForm(in, in.uleb(), unit, sections);
  }
  throw ImageError("DWARF attribute form " + hex(form) + " before " + in.where() + " is not one this reader knows");
}

// Past an abbreviation's tag, children flag and attribute specifications.
void skipAbbreviation(Reader& in) {
  in.uleb();
  in.u8();
  for (;;) {
    uint64_t attribute = in.uleb();
    uint64_t form = in.uleb();
    if (attribute == 0 && form == 0) {
      return;
    }
    if (form == DW_FORM_implicit_const) {
      in.sleb();
    }
  }
}

// The compilation directory of each unit of .debug_info, by the offset of its line
// program in .debug_line.
std::map<uint64_t, std::string> compilationDirectories(const DebugSections& sections) {
  std::map<uint64_t, std::string> directories;
  if (!sections.info || !sections.abbrev) {
    return directories;
  }
  Reader in(sections.info->bytes, 0);
  while (in.offset() < sections.info->bytes.size()) {
    UnitFormat unit{};
    uint64_t end = unitEnd(in, unit);
    unit.version = static_cast<unsigned>(in.fixed(2));
    uint8_t unitType = DW_UT_compile;
    uint64_t abbreviations;
    if (unit.version >= 5) {
      unitType = in.u8();
      unit.addressSize = in.u8();
      abbreviations = in.fixed(unit.offsetSize);
    } else {
      abbreviations = in.fixed(unit.offsetSize);
      unit.addressSize = in.u8();
    }
    uint64_t code = in.uleb();
    if ((unitType == DW_UT_compile || unitType == DW_UT_partial) && code != 0) {
      // The unit's own entry, the first; its abbreviation gives its attributes' forms.
      Reader abbreviation(sections.abbrev->bytes, abbreviations);
      while (abbreviation.uleb() != code) {
        skipAbbreviation(abbreviation);
      }
      abbreviation.uleb();  // tag
      abbreviation.u8();    // children
      std::optional<uint64_t> lineProgram;
      std::optional<std::string> directory;
      for (;;) {
        uint64_t attribute = abbreviation.uleb();
        uint64_t form = abbreviation.uleb();
        if (attribute == 0 && form == 0) {
          break;
        }
        FormValue value;
        if (form == DW_FORM_implicit_const) {
          value.number = static_cast<uint64_t>(abbreviation.sleb());
        } else {
          value = readForm(in, form, unit, sections);
        }
        if (attribute == DW_AT_stmt_list) {
          lineProgram = value.number;
        } else if (attribute == DW_AT_comp_dir) {
          directory = value.text;
        }
      }
      if (lineProgram && directory) {
        directories[*lineProgram] = *directory;
      }
    }
    in.seek(end);
  }
  return directories;
}

std::string joinedPath(const std::string& directory, const std::string& name) {
  if (name.starts_with('/') || directory.empty()) {
    return name;
  }
  return directory + (directory.ends_with('/') ? "" : "/") + name;
}

// The paths of a version 5 header's directory or file entries, each a sequence of
// (content, form) values as its format says, with the directory index of each.
struct Entry {
  std::string path;
  uint64_t directory = 0;
};
std::vector<Entry> versionFiveEntries(Reader& in, const UnitFormat& unit, const DebugSections& sections) {
  std::vector<std::pair<uint64_t, uint64_t>> format(in.u8());
  for (auto& [content, form] : format) {
    content = in.uleb();
    form = in.uleb();
  }
  std::vector<Entry> entries(in.uleb());
  for (Entry& entry : entries) {
    for (auto [content, form] : format) {
      FormValue value = readForm(in, form, unit, sections);
      if (content == DW_LNCT_path) {
        entry.path = value.text.value_or("");
      } else if (content == DW_LNCT_directory_index) {
        entry.directory = value.number;
      }
    }
  }
  return entries;
}

class LineTableBuilder {
 public:
  explicit LineTableBuilder(const DebugSections& sections)
      : sections_(sections), directories_(compilationDirectories(sections)) {}

  LineTable build() {
    Reader in(sections_.line->bytes, 0);
    while (in.offset() < sections_.line->bytes.size()) {
      unit(in);
    }
    return std::move(table_);
  }

 private:
  // One unit's header and line program; the reader is left at the unit's end.
  void unit(Reader& in) {
    uint64_t start = in.offset();
    std::string where = in.where();
    UnitFormat format{};
    uint64_t end = unitEnd(in, format);
    format.version = static_cast<unsigned>(in.fixed(2));
    if (format.version < 2 || format.version > 5) {
      throw ImageError("line table at " + where + ": DWARF version " + std::to_string(format.version) +
                       " is not 2 to 5");
    }
    if (format.version >= 5) {
      format.addressSize = in.u8();
      in.u8();  // segment selector size
    }
    uint64_t headerLength = in.fixed(format.offsetSize);
    uint64_t program = in.offset() + headerLength;
    uint8_t minimumInstructionLength = in.u8();
    if (format.version >= 4) {
      in.u8();  // maximum operations per instruction: 1 on IA-32
    }
    in.u8();  // default_is_stmt
    int8_t lineBase = static_cast<int8_t>(in.u8());
    uint8_t lineRange = in.u8();
    uint8_t opcodeBase = in.u8();
    if (lineRange == 0 || opcodeBase == 0) {
      throw ImageError("line table at " + where + ": line range or opcode base 0");
    }
    std::vector<uint8_t> operandCounts(opcodeBase - 1);
    for (uint8_t& count : operandCounts) {
      count = in.u8();
    }

    // The unit's files as indices in the table; a version 2 to 4 unit counts its files
    // from 1, its directories too, directory 0 being the compilation directory.
    auto directory = directories_.find(start);
    std::string compilationDirectory = directory == directories_.end() ? "" : directory->second;
    std::vector<std::string> directories;
    std::vector<uint32_t> files;
    auto addFile = [&](const std::string& name, uint64_t index) {
      if (index >= directories.size()) {
        throw ImageError("line table at " + where + ": file " + name + " in directory " + std::to_string(index) +
                         " of " + std::to_string(directories.size()));
      }
      files.push_back(fileIndex(joinedPath(directories[index], name)));
    };
    if (format.version >= 5) {
      // Directory 0 is the compilation directory, the others relative to it.
      for (const Entry& entry : versionFiveEntries(in, format, sections_)) {
        directories.push_back(joinedPath(directories.empty() ? compilationDirectory : directories[0], entry.path));
      }
      for (const Entry& entry : versionFiveEntries(in, format, sections_)) {
        addFile(entry.path, entry.directory);
      }
    } else {
      directories.push_back(compilationDirectory);
      for (std::string name; !(name = in.string()).empty();) {
        directories.push_back(joinedPath(compilationDirectory, name));
      }
      files.push_back(kNoFile);
      for (std::string name; !(name = in.string()).empty();) {
        uint64_t index = in.uleb();
        in.uleb();  // modification time
        in.uleb();  // length
        addFile(name, index);
      }
    }

    in.seek(program);
    struct State {
      uint64_t address = 0;
      uint64_t file = 1;
      int64_t line = 1;
    } state;
    auto emit = [&](bool endSequence) {
      if (state.file >= files.size() || files[state.file] == kNoFile) {
        throw ImageError("line table at " + where + ": row before " + in.where() + " names file " +
                         std::to_string(state.file) + " of " + std::to_string(files.size()));
      }
      table_.rows.push_back(
          {static_cast<uint32_t>(state.address), files[state.file], static_cast<uint32_t>(state.line), endSequence});
    };
    while (in.offset() < end) {
      uint8_t opcode = in.u8();
      if (opcode >= opcodeBase) {
        // A special opcode advances the address and the line at once and adds a row.
        uint8_t adjusted = opcode - opcodeBase;
        state.address += static_cast<uint64_t>(adjusted / lineRange) * minimumInstructionLength;
        state.line += lineBase + adjusted % lineRange;
        emit(false);
      } else if (opcode == 0) {
        uint64_t length = in.uleb();
        uint64_t next = in.offset() + length;
        uint8_t extended = length == 0 ? 0 : in.u8();
        if (extended == DW_LNE_end_sequence) {
          emit(true);
          state = State{};
        } else if (extended == DW_LNE_set_address) {
          if (length != 5 && length != 9) {
            throw ImageError("line table at " + where + ": an address of " + std::to_string(length - 1) +
                             " bytes before " + in.where());
          }
          state.address = in.fixed(static_cast<unsigned>(length - 1));
        } else if (extended == DW_LNE_define_file) {
          std::string name = in.string();
          addFile(name, in.uleb());
        }
        in.seek(next);
      } else if (opcode == DW_LNS_copy) {
        emit(false);
      } else if (opcode == DW_LNS_advance_pc) {
        state.address += in.uleb() * minimumInstructionLength;
      } else if (opcode == DW_LNS_advance_line) {
        state.line += in.sleb();
      } else if (opcode == DW_LNS_set_file) {
        state.file = in.uleb();
      } else if (opcode == DW_LNS_const_add_pc) {
        state.address += uint64_t{(255u - opcodeBase) / lineRange} * minimumInstructionLength;
      } else if (opcode == DW_LNS_fixed_advance_pc) {
        state.address += in.fixed(2);
      } else {
        // Column, statement, block, prologue, epilogue, ISA: nothing a row here keeps.
        for (uint8_t i = 0; i < operandCounts[opcode - 1]; i++) {
          in.uleb();
        }
      }
    }
    in.seek(end);
  }

  uint32_t fileIndex(const std::string& path) {
    auto [entry, added] = fileIndices_.try_emplace(path, static_cast<uint32_t>(table_.files.size()));
    if (added) {
      table_.files.push_back(path);
    }
    return entry->second;
  }

  static constexpr uint32_t kNoFile = ~uint32_t{0};  // file 0 of a version 2 to 4 unit
  const DebugSections& sections_;
  std::map<uint64_t, std::string> directories_;
  std::map<std::string, uint32_t> fileIndices_;
  LineTable table_;
};

}  // namespace

LineTable decodeLineTable(std::span<const uint8_t> image) {
  DebugSections sections = debugSections(image);
  if (!sections.line) {
    throw ImageError("the image has no DWARF line table (.debug_line)");
  }
  return LineTableBuilder(sections).build();
}

}  // namespace sim
