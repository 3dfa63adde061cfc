#include "emu/Symbols.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "base/InputFile.h"
#include "base/Outcome.h"
#include "base/Text.h"
#include "emu/Disassembler.h"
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
  constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  for (size_t at; (at = text.find(kAnonymous)) != std::string_view::npos;) {
    text = text.substr(at + kAnonymous.size());
  }
  text = text.substr(0, std::min(text.find('('), text.find('<')));
  size_t scope = text.rfind("::");
  return std::string(scope == std::string_view::npos ? text : text.substr(scope + 2));
}

}  // namespace

std::string commonNameOfDecorated(std::string_view decorated, std::string_view object, bool internal) {
  std::string_view file = object.substr(0, object.rfind(".obj"));
  if (decorated.starts_with("??_C@")) {
    return qualified("(string)" + std::string(decorated), file, true);
  }
  if (decorated.starts_with('?')) {
    return qualified(std::string(decorated.substr(1, decorated.find('@') - 1)), file, internal);
  }
  // A C name carries the underscore of the cdecl convention.
  return qualified(std::string(decorated.starts_with('_') ? decorated.substr(1) : decorated), file, internal);
}

std::string commonNameOfMangled(std::string_view mangled, std::string_view file, bool internal) {
  std::string name(mangled);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                        &std::free);
  std::string identifier = status == 0 ? identifierOfDemangled(demangled.get()) : name;
  return qualified(identifier, baseName(file), internal);
}

SymbolTable::SymbolTable(std::vector<Symbol> symbols) : symbols_(std::move(symbols)) {
  std::stable_sort(symbols_.begin(), symbols_.end(),
                   [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
  for (size_t i = 0; i < symbols_.size(); i++) {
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
    if (line.find("Static symbols") != std::string::npos) {
      internal = true;
      continue;
    }
    std::istringstream fields(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (words.size() < 4 || words[0].size() != 13 || words[0][4] != ':' || words[2].size() != 16) {
      continue;
    }
    uint64_t address = std::stoull(words[2], nullptr, 16);
    found.push_back({address, {0, 0, commonNameOfDecorated(words[1], words.back(), internal)}});
  }
  if (!preferredBaseSeen || found.empty()) {
    throw ImageError(name + " is not a link map with symbols (no preferred load address or no symbol lines)");
  }
  std::vector<Symbol> symbols;
  for (auto& [address, symbol] : found) {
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
    throw ImageError(std::string("the link map ") + error.what());
  }
}

LinkMap readLinkMap(const std::string& path, uint32_t loadAddress) {
  return parseLinkMap(readLinkMapFile(path), path, loadAddress);
}

// The symbol table of /proc/self/exe: every function and object symbol, named as
// commonNameOfMangled() names it; local ones by the source file listed before them.
const SymbolTable& hostSymbols() {
  static const SymbolTable table = [] {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = [&](size_t offset, size_t size) {
      if (offset > file.size() || size > file.size() - offset) {
        throw BenchError("the bench's own ELF file is truncated");
      }
      return file.data() + offset;
    };
    Elf32_Ehdr header;
    std::memcpy(&header, at(0, sizeof header), sizeof header);
    std::vector<Symbol> symbols;
    for (size_t i = 0; i < header.e_shnum; i++) {
      Elf32_Shdr section;
      std::memcpy(&section, at(header.e_shoff + i * header.e_shentsize, sizeof section), sizeof section);
      if (section.sh_type != SHT_SYMTAB) {
        continue;
      }
      Elf32_Shdr strings;
      std::memcpy(&strings, at(header.e_shoff + section.sh_link * header.e_shentsize, sizeof strings), sizeof strings);
      const char* names = at(strings.sh_offset, strings.sh_size);
      auto name = [&](uint32_t offset) {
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
        if ((type != STT_FUNC && type != STT_OBJECT) || symbol.st_shndx == SHN_UNDEF) {
          continue;
        }
        bool internal = ELF32_ST_BIND(symbol.st_info) == STB_LOCAL;
        symbols.push_back(
            {symbol.st_value, symbol.st_size, commonNameOfMangled(name(symbol.st_name), sourceFile, internal)});
      }
    }
    return SymbolTable(std::move(symbols));
  }();
  return table;
}

}  // namespace sim

namespace sim {

namespace {

// One decoded instruction, the operands the primitives' code is recognised by.
struct Decoded {
  unsigned id;
  uint32_t address;
  uint8_t size;
  cs_x86 x86;
};

bool isStackArgument(const cs_x86_op& op, int64_t offset) {
  return op.type == X86_OP_MEM && op.mem.base == X86_REG_ESP && op.mem.index == X86_REG_INVALID &&
         op.mem.disp == offset && op.mem.segment == X86_REG_INVALID;
}

bool isThroughRegister(const cs_x86_op& op, x86_reg reg) {
  return op.type == X86_OP_MEM && op.mem.base == reg && op.mem.index == X86_REG_INVALID && op.mem.disp == 0 &&
         op.mem.segment == X86_REG_INVALID;
}

bool isMove(const Decoded& insn) {
  return (insn.id == X86_INS_MOV || insn.id == X86_INS_MOVZX) && insn.x86.op_count == 2;
}

// A move of a stack argument into a register: `mov reg, [esp+offset]`.
std::optional<x86_reg> loadsArgument(const Decoded& insn, int64_t offset) {
  if (!isMove(insn) || insn.x86.operands[0].type != X86_OP_REG || !isStackArgument(insn.x86.operands[1], offset)) {
    return std::nullopt;
  }
  return static_cast<x86_reg>(insn.x86.operands[0].reg);
}

// The move of the first argument, a pointer, whole into a register: `mov reg, [esp+4]`.
std::optional<x86_reg> loadsPointer(const Decoded& insn) {
  std::optional<x86_reg> reg = loadsArgument(insn, 4);
  return reg && insn.id == X86_INS_MOV && insn.x86.operands[1].size == 4 ? reg : std::nullopt;
}

// The register's 32-bit whole, for the accumulator and the registers a primitive's
// pointer travels in.
x86_reg wholeOf(x86_reg reg) {
  switch (reg) {
    case X86_REG_AL:
    case X86_REG_AX: return X86_REG_EAX;
    case X86_REG_CL:
    case X86_REG_CX: return X86_REG_ECX;
    case X86_REG_DL:
    case X86_REG_DX: return X86_REG_EDX;
    default: return reg;
  }
}

// The primitive whose whole code the instructions up to the first RET are, or none:
//   CpuPause, CpuHaltPause    pause; ret
//   PhysicalAddressToPointer  mov eax, [esp+4]; ret
//   MmioReadN                 mov r, [esp+4]; mov|movzx eax-part, [r]; ret
//   MmioWriteN                the value (eax) and the address (r) from the stack, in
//                             either order; mov [r], value-part; ret
// The width N is that of the one access through the pointer.
std::optional<std::string> primitiveShape(const std::vector<Decoded>& code) {
  auto returnsAfter = [&](size_t count) { return code.size() == count + 1 && code[count].id == X86_INS_RET; };
  if (returnsAfter(1) && code[0].id == X86_INS_PAUSE) {
    return "pause";
  }
  if (returnsAfter(1) && loadsPointer(code[0]) == X86_REG_EAX) {
    return "PhysicalAddressToPointer";
  }
  auto width = [](const cs_x86_op& op) { return std::to_string(op.size * 8); };
  if (returnsAfter(2) && isMove(code[1])) {
    std::optional<x86_reg> pointer = loadsPointer(code[0]);
    const cs_x86_op& to = code[1].x86.operands[0];
    const cs_x86_op& from = code[1].x86.operands[1];
    if (pointer && to.type == X86_OP_REG && wholeOf(static_cast<x86_reg>(to.reg)) == X86_REG_EAX &&
        isThroughRegister(from, *pointer)) {
      return "MmioRead" + width(from);
    }
  }
  if (returnsAfter(3) && code[2].id == X86_INS_MOV && code[2].x86.op_count == 2) {
    for (size_t first : {0, 1}) {
      std::optional<x86_reg> value = loadsArgument(code[first], 8);
      std::optional<x86_reg> pointer = loadsPointer(code[1 - first]);
      const cs_x86_op& to = code[2].x86.operands[0];
      const cs_x86_op& from = code[2].x86.operands[1];
      if (value && pointer && wholeOf(*value) == X86_REG_EAX && *pointer != X86_REG_EAX &&
          isThroughRegister(to, *pointer) && from.type == X86_OP_REG &&
          wholeOf(static_cast<x86_reg>(from.reg)) == X86_REG_EAX) {
        return "MmioWrite" + width(to);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

SymbolTable primitivesByCode(std::span<const CodeBytes> code) {
  constexpr size_t kLongestPrimitive = 4;  // instructions, the RET included
  Disassembler disassembler(Disassembler::Details::On);
  auto decode = [&](const uint8_t*& bytes, size_t& size, uint64_t& address, cs_insn* insn) {
    if (!cs_disasm_iter(disassembler.handle(), &bytes, &size, &address, insn)) {
      return std::optional<Decoded>();
    }
    return std::optional<Decoded>(
        Decoded{insn->id, static_cast<uint32_t>(insn->address), static_cast<uint8_t>(insn->size), insn->detail->x86});
  };
  std::unique_ptr<cs_insn, void (*)(cs_insn*)> insn(cs_malloc(disassembler.handle()),
                                                    [](cs_insn* one) { cs_free(one, 1); });
  // The direct calls of each target, each whether it is a loop without exit: the next
  // instruction jumps back to the call.
  struct Call {
    bool endless;
  };
  std::map<uint32_t, std::vector<Call>> callsTo;
  for (const CodeBytes& range : code) {
    const uint8_t* bytes = range.bytes.data();
    size_t size = range.bytes.size();
    uint64_t address = range.address;
    std::optional<Decoded> previous;
    while (size > 0) {
      std::optional<Decoded> at = decode(bytes, size, address, insn.get());
      if (!at) {
        bytes++, size--, address++;  // not an instruction: padding between functions
        previous.reset();
        continue;
      }
      auto directTarget = [](const Decoded& d) {
        return d.x86.op_count == 1 && d.x86.operands[0].type == X86_OP_IMM
                   ? std::optional<uint32_t>(static_cast<uint32_t>(d.x86.operands[0].imm))
                   : std::nullopt;
      };
      if (at->id == X86_INS_CALL && directTarget(*at)) {
        callsTo[*directTarget(*at)].push_back({false});
      }
      if (previous && previous->id == X86_INS_CALL && at->id == X86_INS_JMP && directTarget(*previous) &&
          directTarget(*at) == previous->address) {
        callsTo[*directTarget(*previous)].back().endless = true;
      }
      previous = at;
    }
  }

  std::map<std::string, std::vector<Symbol>> found;
  for (const auto& [target, calls] : callsTo) {
    for (const CodeBytes& range : code) {
      if (target < range.address || target - range.address >= range.bytes.size()) {
        continue;
      }
      const uint8_t* bytes = range.bytes.data() + (target - range.address);
      size_t size = range.bytes.size() - (target - range.address);
      uint64_t address = target;
      std::vector<Decoded> body;
      while (body.size() < kLongestPrimitive && (body.empty() || body.back().id != X86_INS_RET)) {
        std::optional<Decoded> next = decode(bytes, size, address, insn.get());
        if (!next) {
          break;
        }
        body.push_back(*next);
      }
      std::optional<std::string> shape = primitiveShape(body);
      if (!shape) {
        continue;
      }
      if (*shape == "pause") {
        bool halts = std::all_of(calls.begin(), calls.end(), [](const Call& call) { return call.endless; });
        shape = halts ? "CpuHaltPause" : "CpuPause";
      }
      uint32_t length = static_cast<uint32_t>(address - target);
      found[*shape].push_back({target, length, *shape});
    }
  }

  auto twoAddresses = [](const std::vector<Symbol>& functions) {
    return hex(functions[0].address, 8) + " and " + hex(functions[1].address, 8);
  };
  std::vector<Symbol> primitives;
  for (auto& [name, functions] : found) {
    if (functions.size() > 1 && name != "CpuPause") {
      throw ImageError("without a link map the bench finds " + name +
                       " by its code, and two functions of the image (at " + twoAddresses(functions) +
                       ") have that code: it cannot tell which one the module's " + name + " is");
    }
    primitives.insert(primitives.end(), functions.begin(), functions.end());
  }
  if (found["CpuHaltPause"].size() != 1 || found["CpuPause"].empty()) {
    throw ImageError(
        "without a link map the bench finds CpuPause and CpuHaltPause by their code (PAUSE, RET; CpuHaltPause "
        "called only in a loop without exit), and the image has not one of each");
  }
  return SymbolTable(std::move(primitives));
}

}  // namespace sim
