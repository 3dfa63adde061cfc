// The module's symbols in both builds, under one name: the link map of the image
// (lld-link's /map, MSVC-decorated names) and the ELF symbol table of the bench
// process (the host build, Itanium-mangled names). A symbol's common name is its
// identifier, qualified by its source file when it has internal linkage
// ("PmicType1.cpp:kAccess"), so that the same object of the module has the same name
// in either build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sim {

struct Symbol {
  uint32_t address;
  uint32_t size;  // 0 where the table does not say (the link map): up to the next one
  std::string name;
};

class SymbolTable {
 public:
  SymbolTable() = default;
  explicit SymbolTable(std::vector<Symbol> symbols);
  // No names, for an image without its link map: an address of the image is described
  // as "image+0xOFFSET".
  static SymbolTable imageOffsets(uint32_t base, uint32_t size);

  // The symbol whose extent holds the address, as "name+0xOFFSET".
  std::optional<std::string> describe(uint32_t address) const;
  const Symbol* containing(uint32_t address) const;
  std::optional<uint32_t> address(const std::string& name) const;
  const std::vector<Symbol>& symbols() const { return symbols_; }
  // The symbols whose names the other table has too.
  SymbolTable sharedWith(const SymbolTable& other) const;

 private:
  std::vector<Symbol> symbols_;  // by address
  std::unordered_map<std::string, size_t> byName_;
  std::optional<Symbol> image_;  // where no symbol is known: "image+0xOFFSET"
};

// The link map of the image, its addresses moved from the preferred base to
// `loadAddress`. Throws ImageError when the text holds no symbols (`name` names the
// map in the message); readLinkMap also when the file cannot be read.
struct LinkMap {
  uint32_t preferredBase;
  SymbolTable symbols;
};
LinkMap parseLinkMap(std::string_view text, const std::string& name, uint32_t loadAddress);
LinkMap readLinkMap(const std::string& path, uint32_t loadAddress);
// The text of a link map, through the checked input reader (a regular file of a size a
// map can have); ImageError "the link map PATH: reason" when it cannot be read so.
std::string readLinkMapFile(const std::string& path);

// The symbols of the running bench process (its own ELF file), by common name.
const SymbolTable& hostSymbols();

// The common name of a decorated symbol of the link map, and of an ELF symbol.
std::string commonNameOfDecorated(std::string_view decorated, std::string_view object, bool internal);
std::string commonNameOfMangled(std::string_view mangled, std::string_view file, bool internal);

}  // namespace sim
