/*
 * Builds address-sorted symbol tables from two sources, the text of a link map and the ELF file of
 * the running process, and looks symbols up by address or by name. Both readers pass their raw
 * names through a commonNameOf function, so a name found in one table can be looked up in the
 * other. That is what sharedWith and a translation of addresses from one build to the other rest
 * on. The link map's addresses are moved to the load address before the table is built, while the
 * ELF values go in unchanged.
 */
#include "emu/Symbols.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "base/InputFile.h"
#include "base/Outcome.h"
#include "base/Text.h"
#include "image/ImageError.h"

namespace sim {

namespace {

std::string_view baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string qualified(const std::string& identifier, std::string_view file, bool internal) {
  return internal ? std::string(file) + ":" + identifier : identifier;
}

// "(anonymous namespace)::kAccess", "MmioAnd32(unsigned int, unsigned int)",
// "sim::Machine::spend(unsigned long long)": the identifier alone.
std::string identifierOfDemangled(std::string_view text) {
  // The prefix has to go before the cut at '(' below, since its own parenthesis would otherwise
  // leave an empty name.
  constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  for (size_t at; (at = text.find(kAnonymous)) != std::string_view::npos;) {
    text = text.substr(at + kAnonymous.size());
  }
  // A character that is absent gives npos, the largest value, so the minimum picks whichever comes
  // first, or keeps the whole text. "sim::Machine::spend(unsigned long long)" becomes
  // "sim::Machine::spend" here and "spend" after the last scope is dropped.
  text = text.substr(0, std::min(text.find('('), text.find('<')));
  size_t scope = text.rfind("::");
  return std::string(scope == std::string_view::npos ? text : text.substr(scope + 2));
}

}  // namespace

std::string commonNameOfDecorated(std::string_view decorated, std::string_view object, bool internal) {
  std::string_view file = object.substr(0, object.rfind(".obj"));
  // Tested before the plain '?', which would match too. A string literal has no identifier, so it
  // keeps its whole decorated name and is qualified by its file whatever `internal` says.
  if (decorated.starts_with("??_C@")) {
    return qualified("(string)" + std::string(decorated), file, true);
  }
  if (decorated.starts_with('?')) {
    // The identifier lies between the '?' and the first '@': in "?kAccess@@..." the '@' is at 8,
    // so 7 characters are taken from position 1.
    return qualified(std::string(decorated.substr(1, decorated.find('@') - 1)), file, internal);
  }
  // A C name carries the underscore of the cdecl convention.
  return qualified(std::string(decorated.starts_with('_') ? decorated.substr(1) : decorated), file, internal);
}

std::string commonNameOfMangled(std::string_view mangled, std::string_view file, bool internal) {
  std::string name(mangled);
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence the deleter std::free. A name it
  // rejects, such as a plain C one, gives a non-zero status and is used as it stands.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                        &std::free);
  std::string identifier = status == 0 ? identifierOfDemangled(demangled.get()) : name;
  return qualified(identifier, baseName(file), internal);
}

SymbolTable::SymbolTable(std::vector<Symbol> symbols) : symbols_(std::move(symbols)) {
  // Lookup by address is a binary search and needs this order. Sorting comes before the indexing
  // because byName_ stores positions in the sorted vector.
  std::stable_sort(symbols_.begin(), symbols_.end(),
                   [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
  for (size_t i = 0; i < symbols_.size(); i++) {
    // emplace leaves an existing entry alone, so of several symbols with one name the lowest
    // address is found.
    byName_.emplace(symbols_[i].name, i);
  }
}

const Symbol* SymbolTable::containing(uint32_t address) const {
  auto after = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                                [](uint32_t value, const Symbol& s) { return value < s.address; });
  if (after == symbols_.begin()) {
    return nullptr;
  }
  const Symbol& symbol = *(after - 1);
  // The candidate is the last symbol starting at or below the address, so the subtraction cannot
  // wrap. A symbol without a size reaches up to the next one, and the last of the table holds its
  // first byte only: with such symbols at 0x100 and 0x140, 0x13F belongs to the first, 0x140 to
  // the second and 0x141 to none.
  if (symbol.size != 0 ? address - symbol.address < symbol.size
                       : after != symbols_.end() || address == symbol.address) {
    return &symbol;
  }
  return nullptr;
}

SymbolTable SymbolTable::imageOffsets(uint32_t base, uint32_t size) {
  SymbolTable table;
  table.image_ = Symbol{base, size, "image"};
  return table;
}

std::optional<std::string> SymbolTable::describe(uint32_t address) const {
  const Symbol* symbol = containing(address);
  // An address below the base wraps to a large unsigned offset, so the one comparison tests both
  // ends of the image.
  if (symbol == nullptr && image_ && address - image_->address < image_->size) {
    symbol = &*image_;
  }
  if (symbol == nullptr) {
    return std::nullopt;
  }
  return symbol->name + "+" + hex(address - symbol->address);
}

std::optional<uint32_t> SymbolTable::address(const std::string& name) const {
  auto at = byName_.find(name);
  return at == byName_.end() ? std::nullopt : std::optional(symbols_[at->second].address);
}

SymbolTable SymbolTable::sharedWith(const SymbolTable& other) const {
  std::vector<Symbol> shared;
  for (const Symbol& symbol : symbols_) {
    // The copies keep this table's addresses and sizes; the other table contributes nothing but
    // its names. Traps uses this to find a host function by address and then ask the image's table
    // for the same name.
    if (other.address(symbol.name)) {
      shared.push_back(symbol);
    }
  }
  return SymbolTable(std::move(shared));
}

// Lines of the map's two symbol lists, "Publics by Value" and "Static symbols":
//   0001:0000071c       __ModuleEntryPoint         000000001000171c     ModuleEntry.cpp.obj
LinkMap parseLinkMap(std::string_view text, const std::string& name, uint32_t loadAddress) {
  std::istringstream in{std::string(text)};
  LinkMap map{0, {}};
  bool preferredBaseSeen = false;
  bool internal = false;
  std::vector<std::pair<uint64_t, Symbol>> found;
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kPreferred = "Preferred load address is ";
    if (size_t at = line.find(kPreferred); at != std::string::npos) {
      map.preferredBase = static_cast<uint32_t>(std::stoull(line.substr(at + kPreferred.size()), nullptr, 16));
      preferredBaseSeen = true;
      continue;
    }
    // Every symbol line after this heading is taken as having internal linkage, so the order of
    // the two lists matters.
    if (line.find("Static symbols") != std::string::npos) {
      internal = true;
      continue;
    }
    std::istringstream fields(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // Only the shape tells a symbol line: a 13-character "0001:0000071c" with the colon at index
    // 4, a name, and an address of 16 digits. The object file is read as the last word, as more
    // words may stand in between.
    if (words.size() < 4 || words[0].size() != 13 || words[0][4] != ':' || words[2].size() != 16) {
      continue;
    }
    uint64_t address = std::stoull(words[2], nullptr, 16);
    // The address waits beside the symbol in 64 bits and is moved after the loop, once the
    // preferred base is known.
    found.push_back({address, {0, 0, commonNameOfDecorated(words[1], words.back(), internal)}});
  }
  if (!preferredBaseSeen || found.empty()) {
    throw ImageError(name + " is not a link map with symbols (no preferred load address or no symbol lines)");
  }
  std::vector<Symbol> symbols;
  for (auto& [address, symbol] : found) {
    // With a preferred base of 0x10000000 and a load address of 0xFFF00000, 0x1000171C becomes
    // 0xFFF0171C.
    symbol.address = static_cast<uint32_t>(address - map.preferredBase + loadAddress);
    symbols.push_back(std::move(symbol));
  }
  map.symbols = SymbolTable(std::move(symbols));
  return map;
}

std::string readLinkMapFile(const std::string& path) {
  constexpr uintmax_t kLargestLinkMap = 16 << 20;  // the shipped image's is some 30 KiB
  try {
    return readInputFile(path, kLargestLinkMap);
  } catch (const InputFileError& error) {
    // Converted so that callers get the same exception type for an unreadable map as for one
    // without symbols.
    throw ImageError(std::string("the link map ") + error.what());
  }
}

LinkMap readLinkMap(const std::string& path, uint32_t loadAddress) {
  return parseLinkMap(readLinkMapFile(path), path, loadAddress);
}

// The symbol table of /proc/self/exe: every function and object symbol, named as
// commonNameOfMangled() names it; local ones by the source file listed before them.
const SymbolTable& hostSymbols() {
  // The file is read once, on the first call. If that throws, the static stays uninitialised and
  // the next call tries again.
  static const SymbolTable table = [] {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = [&](size_t offset, size_t size) {
      // Comparing by subtraction avoids a sum that could wrap; the first test keeps the
      // subtraction itself from wrapping. A file that could not be opened is empty and fails here
      // at the header.
      if (offset > file.size() || size > file.size() - offset) {
        throw BenchError("the bench's own ELF file is truncated");
      }
      return file.data() + offset;
    };
    Elf32_Ehdr header;
    // Copied out because the character buffer promises no alignment for the ELF structures.
    std::memcpy(&header, at(0, sizeof header), sizeof header);
    std::vector<Symbol> symbols;
    for (size_t i = 0; i < header.e_shnum; i++) {
      Elf32_Shdr section;
      std::memcpy(&section, at(header.e_shoff + i * header.e_shentsize, sizeof section), sizeof section);
      if (section.sh_type != SHT_SYMTAB) {
        continue;
      }
      Elf32_Shdr strings;
      // sh_link of a symbol table is the index of the section that holds its names.
      std::memcpy(&strings, at(header.e_shoff + section.sh_link * header.e_shentsize, sizeof strings), sizeof strings);
      const char* names = at(strings.sh_offset, strings.sh_size);
      auto name = [&](uint32_t offset) {
        // The length is bounded by the end of the string section, so a name without a terminator
        // stops there.
        return std::string_view(names + offset, strnlen(names + offset, strings.sh_size - offset));
      };
      std::string_view sourceFile;
      for (size_t s = 0; s < section.sh_size / sizeof(Elf32_Sym); s++) {
        Elf32_Sym symbol;
        std::memcpy(&symbol, at(section.sh_offset + s * sizeof symbol, sizeof symbol), sizeof symbol);
        unsigned type = ELF32_ST_TYPE(symbol.st_info);
        if (type == STT_FILE) {
          sourceFile = name(symbol.st_name);
          continue;
        }
        // An undefined symbol has no address in this file. Other types, such as sections, are not
        // looked up by name.
        if ((type != STT_FUNC && type != STT_OBJECT) || symbol.st_shndx == SHN_UNDEF) {
          continue;
        }
        bool internal = ELF32_ST_BIND(symbol.st_info) == STB_LOCAL;
        // st_value is entered without a load offset, so lookups by run-time address rely on a
        // bench linked at a fixed address. The name is an own string, which outlives the file
        // buffer.
        symbols.push_back(
            {symbol.st_value, symbol.st_size, commonNameOfMangled(name(symbol.st_name), sourceFile, internal)});
      }
    }
    return SymbolTable(std::move(symbols));
  }();
  return table;
}

}  // namespace sim
