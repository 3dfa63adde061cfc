// Every register the module writes on the boards of the library is declared in
// peim/include/regs/ under the identifier its trace name gives: `.` becomes `_`, an index
// in brackets goes, and a block the hardware has several of may drop its instance
// number ("I2C4.CONTROL" -> I2C4_CONTROL, else I2C_CONTROL). A trace line then leads to
// its constant by grep. The headers are read as text: the bench does not include them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/Booted.h"
#include "trace/Trace.h"
#include "trace/TracePrinting.h"

namespace {

namespace fs = std::filesystem;

// The identifiers the headers declare, `constexpr TYPE NAME =` or `constexpr TYPE NAME(`,
// with the comments taken out first.
std::set<std::string> declaredIdentifiers(const std::vector<fs::path>& headers) {
  static const std::regex kComment(R"(//[^\n]*|/\*[\s\S]*?\*/)");
  static const std::regex kDeclaration(R"(\bconstexpr\s+[^=;(){}]*?[\w>*&]\s+([A-Za-z_]\w*)\s*[=(])");
  std::set<std::string> declared;
  for (const fs::path& header : headers) {
    std::ostringstream text;
    text << std::ifstream(header).rdbuf();
    std::string code = std::regex_replace(text.str(), kComment, " ");
    for (std::sregex_iterator at(code.begin(), code.end(), kDeclaration), end; at != end; ++at) {
      declared.insert((*at)[1]);
    }
  }
  return declared;
}

std::vector<fs::path> filesIn(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> files;
  if (fs::is_directory(folder)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == extension) {
        files.push_back(entry.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The spaces in which a write reaches a register: the raw accesses and the decoded
// sideband and I2C views of them.
bool registerSpace(sim::Space space) {
  return space == sim::Space::Mmio || space == sim::Space::Io || space == sim::Space::Msr ||
         space == sim::Space::ControlRegister || space == sim::Space::MessageBus || space == sim::Space::I2c;
}

// The bench's names in parentheses say that no register took the write: "(no device)",
// "(no function)", "(undecoded)", "(unclaimed: master abort)".
bool meansNoDevice(const char* name) { return name[0] == '('; }

// "PAD.CONF[0x170]" -> PAD_CONF.
std::string identifierOf(const std::string& traceName) {
  std::string identifier = traceName.substr(0, traceName.find('['));
  std::replace(identifier.begin(), identifier.end(), '.', '_');
  return identifier;
}

// The blocks the SoC and the processor have several of: the I2C controllers (and their
// configuration functions), the PCIe root ports, the variable MTRR pairs.
const char* const kInstancedBlocks[] = {"I2C", "RP", "IA32_MTRR_PHYSBASE", "IA32_MTRR_PHYSMASK"};

// The identifier without the instance number, for a register of such a block:
// I2C0_CFG_BAR0 -> I2C_CFG_BAR0, IA32_MTRR_PHYSBASE3 -> IA32_MTRR_PHYSBASE.
std::optional<std::string> withoutInstance(const std::string& identifier) {
  for (const std::string block : kInstancedBlocks) {
    if (!identifier.starts_with(block)) {
      continue;
    }
    size_t end = block.size();
    while (end < identifier.size() && std::isdigit(static_cast<unsigned char>(identifier[end]))) {
      end++;
    }
    if (end > block.size() && (end == identifier.size() || identifier[end] == '_')) {
      return block + identifier.substr(end);
    }
  }
  return std::nullopt;
}

// A write as the test gathers it: the trace name (or the access, where it has none) and
// the space; the boards that made it.
using Key = std::pair<std::string, std::string>;
using Boards = std::set<std::string>;

std::string boardList(const Boards& boards) {
  constexpr size_t kShown = 3;
  std::string text;
  size_t shown = 0;
  for (const std::string& board : boards) {
    if (shown == kShown) {
      return text + " and " + std::to_string(boards.size() - kShown) + " more";
    }
    text += (shown++ == 0 ? "" : ", ") + board;
  }
  return text;
}

TEST(RegisterNames, EveryRegisterTheModuleWritesIsDeclaredUnderItsTraceName) {
  const fs::path folder = fs::path(PEIBOARD_SOURCE_DIR) / "peim" / "include" / "regs";
  const std::vector<fs::path> headers = filesIn(folder, ".h");
  EXPECT_FALSE(headers.empty()) << "no header in " << folder;
  const std::set<std::string> declared = declaredIdentifiers(headers);

  // The trace name of every register write of every library board, and the writes
  // without a name, by the access they made.
  std::map<Key, Boards> named, unnamed;
  const std::vector<fs::path> boards = filesIn(PEIBOARD_BOARDS_DIR, ".toml");
  ASSERT_FALSE(boards.empty()) << "no board in " << PEIBOARD_BOARDS_DIR;
  for (const fs::path& file : boards) {
    const std::string board = file.stem().string();
    bench_test::Booted booted = bench_test::bootBoard(board);
    sim::Trace::Reader reader(booted.machine->trace().entries(), true);
    while (const sim::TraceEntry* e = reader.next()) {
      // A transfer the device did not acknowledge wrote none of its registers.
      if (!e->write || !registerSpace(e->space) || (e->i2c() != nullptr && !e->i2c()->acknowledged)) {
        continue;
      }
      if (e->name == nullptr) {
        char access[32];
        std::snprintf(access, sizeof access, "W %08X", e->address);
        unnamed[{access, sim::spaceName(e->space)}].insert(board);
      } else if (!meansNoDevice(e->name)) {
        named[{e->name, sim::spaceName(e->space)}].insert(board);
      }
    }
  }
  ASSERT_FALSE(named.empty()) << "the library boards wrote no register";

  // Each identifier the headers lack, once, with every trace name that maps to it.
  std::map<std::string, std::vector<std::string>> missing;
  for (const auto& [key, boardsWriting] : named) {
    const auto& [traceName, space] = key;
    std::string identifier = identifierOf(traceName);
    std::optional<std::string> shared = withoutInstance(identifier);
    if (declared.count(identifier) != 0 || (shared && declared.count(*shared) != 0)) {
      continue;
    }
    missing[shared.value_or(identifier)].push_back(traceName + " (" + space + ", " + boardList(boardsWriting) + ")");
  }
  std::string report;
  for (const auto& [identifier, uses] : missing) {
    report += "\n  " + identifier + "  <- ";
    for (size_t i = 0; i < uses.size(); i++) {
      report += (i == 0 ? "" : "; ") + uses[i];
    }
  }
  EXPECT_TRUE(missing.empty()) << "registers the module writes whose identifiers " << folder.string()
                               << " does not declare (" << missing.size()
                               << "; identifier <- trace name (space, boards)):" << report;

  std::string nameless;
  for (const auto& [key, boardsWriting] : unnamed) {
    nameless += "\n  " + key.second + " " + key.first + " (" + boardList(boardsWriting) + ")";
  }
  EXPECT_TRUE(unnamed.empty()) << "writes of the module the trace gives no register name (" << unnamed.size()
                               << "; space, address, boards):" << nameless;
}

}  // namespace
