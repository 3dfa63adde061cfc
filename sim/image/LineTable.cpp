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

// What a line program's header says about decoding its opcodes.
struct ProgramHeader {
  UnitFormat format{};
  uint64_t end = 0;      // of the unit
  uint64_t program = 0;  // where its opcodes start
  uint8_t minimumInstructionLength = 1;
  int8_t lineBase = 0;
  uint8_t lineRange = 1;
  uint8_t opcodeBase = 1;
  std::vector<uint8_t> operandCounts;  // of the standard opcodes 1 to opcodeBase - 1
};

// The header of the unit at the reader, up to its directory and file tables.
ProgramHeader programHeader(Reader& in, const std::string& where) {
  ProgramHeader header;
  header.end = unitEnd(in, header.format);
  header.format.version = static_cast<unsigned>(in.fixed(2));
  if (header.format.version < 2 || header.format.version > 5) {
    throw ImageError("line table at " + where + ": DWARF version " + std::to_string(header.format.version) +
                     " is not 2 to 5");
  }
  if (header.format.version >= 5) {
    header.format.addressSize = in.u8();
    in.u8();  // segment selector size
  }
  uint64_t headerLength = in.fixed(header.format.offsetSize);
  header.program = in.offset() + headerLength;
  header.minimumInstructionLength = in.u8();
  if (header.format.version >= 4) {
    in.u8();  // maximum operations per instruction: 1 on IA-32
  }
  in.u8();  // default_is_stmt
  header.lineBase = static_cast<int8_t>(in.u8());
  header.lineRange = in.u8();
  header.opcodeBase = in.u8();
  if (header.lineRange == 0 || header.opcodeBase == 0) {
    throw ImageError("line table at " + where + ": line range or opcode base 0");
  }
  header.operandCounts.resize(header.opcodeBase - 1);
  for (uint8_t& count : header.operandCounts) {
    count = in.u8();
  }
  return header;
}

class LineTableBuilder {
 public:
  explicit LineTableBuilder(const DebugSections& sections)
      : sections_(sections), compilationDirectories_(compilationDirectories(sections)) {}

  LineTable build() {
    Reader in(sections_.line->bytes, 0);
    while (in.offset() < sections_.line->bytes.size()) {
      unit(in);
    }
    return std::move(table_);
  }

 private:
  // The files a unit's rows name, by their index in the unit.
  class UnitFiles {
   public:
    UnitFiles(LineTableBuilder& builder, const std::string& where) : builder_(builder), where_(where) {}

    void addDirectory(const std::string& path) { directories_.push_back(path); }
    const std::vector<std::string>& directories() const { return directories_; }
    // A version 2 to 4 unit counts its files from 1.
    void skipFileZero() { files_.push_back(kNoFile); }
    void add(const std::string& name, uint64_t directory) {
      if (directory >= directories_.size()) {
        throw ImageError("line table at " + where_ + ": file " + name + " in directory " + std::to_string(directory) +
                         " of " + std::to_string(directories_.size()));
      }
      files_.push_back(builder_.fileIndex(joinedPath(directories_[directory], name)));
    }
    // The table's index of the unit's file, for a row before `at`.
    uint32_t at(uint64_t file, const Reader& in) const {
      if (file >= files_.size() || files_[file] == kNoFile) {
        throw ImageError("line table at " + where_ + ": row before " + in.where() + " names file " +
                         std::to_string(file) + " of " + std::to_string(files_.size()));
      }
      return files_[file];
    }

   private:
    static constexpr uint32_t kNoFile = ~uint32_t{0};
    LineTableBuilder& builder_;
    std::string where_;
    std::vector<std::string> directories_;
    std::vector<uint32_t> files_;
  };

  // One unit's header and line program; the reader is left at the unit's end.
  void unit(Reader& in) {
    uint64_t start = in.offset();
    std::string where = in.where();
    ProgramHeader header = programHeader(in, where);
    UnitFiles files(*this, where);
    auto directory = compilationDirectories_.find(start);
    std::string compilationDirectory = directory == compilationDirectories_.end() ? "" : directory->second;
    if (header.format.version >= 5) {
      // Directory 0 is the compilation directory, the others relative to it.
      for (const Entry& entry : versionFiveEntries(in, header.format, sections_)) {
        const std::vector<std::string>& known = files.directories();
        files.addDirectory(joinedPath(known.empty() ? compilationDirectory : known[0], entry.path));
      }
      for (const Entry& entry : versionFiveEntries(in, header.format, sections_)) {
        files.add(entry.path, entry.directory);
      }
    } else {
      // Directory 0 is the compilation directory; the table lists the others.
      files.addDirectory(compilationDirectory);
      for (std::string name; !(name = in.string()).empty();) {
        files.addDirectory(joinedPath(compilationDirectory, name));
      }
      files.skipFileZero();
      for (std::string name; !(name = in.string()).empty();) {
        uint64_t index = in.uleb();
        in.uleb();  // modification time
        in.uleb();  // length
        files.add(name, index);
      }
    }
    in.seek(header.program);
    program(in, header, files, where);
    in.seek(header.end);
  }

  // The rows of a unit's line program.
  void program(Reader& in, const ProgramHeader& header, UnitFiles& files, const std::string& where) {
    struct State {
      uint64_t address = 0;
      uint64_t file = 1;
      int64_t line = 1;
    } state;
    auto emit = [&](bool endSequence) {
      table_.rows.push_back({static_cast<uint32_t>(state.address), files.at(state.file, in),
                             static_cast<uint32_t>(state.line), endSequence});
    };
    while (in.offset() < header.end) {
      uint8_t opcode = in.u8();
      if (opcode >= header.opcodeBase) {
        // A special opcode advances the address and the line at once and adds a row.
        uint8_t adjusted = opcode - header.opcodeBase;
        state.address += static_cast<uint64_t>(adjusted / header.lineRange) * header.minimumInstructionLength;
        state.line += header.lineBase + adjusted % header.lineRange;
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
          files.add(name, in.uleb());
        }
        in.seek(next);
      } else if (opcode == DW_LNS_copy) {
        emit(false);
      } else if (opcode == DW_LNS_advance_pc) {
        state.address += in.uleb() * header.minimumInstructionLength;
      } else if (opcode == DW_LNS_advance_line) {
        state.line += in.sleb();
      } else if (opcode == DW_LNS_set_file) {
        state.file = in.uleb();
      } else if (opcode == DW_LNS_const_add_pc) {
        state.address += uint64_t{(255u - header.opcodeBase) / header.lineRange} * header.minimumInstructionLength;
      } else if (opcode == DW_LNS_fixed_advance_pc) {
        state.address += in.fixed(2);
      } else {
        // Column, statement, block, prologue, epilogue, ISA: nothing a row here keeps.
        for (uint8_t i = 0; i < header.operandCounts[opcode - 1]; i++) {
          in.uleb();
        }
      }
    }
  }

  uint32_t fileIndex(const std::string& path) {
    auto [entry, added] = fileIndices_.try_emplace(path, static_cast<uint32_t>(table_.files.size()));
    if (added) {
      table_.files.push_back(path);
    }
    return entry->second;
  }

  const DebugSections& sections_;
  std::map<uint64_t, std::string> compilationDirectories_;  // by the offset of the unit's table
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
