// `peiboard differential --coverage`: which functions and code of the shipped image the
// emulated boots executed, merged over the boards' processes; and why it matters: a
// one-byte miscompile in a function no library board runs is found only at the fault
// point that runs it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "differential/Coverage.h"
#include "emu/ModuleImage.h"
#include "image/LineTable.h"
#include "support/Command.h"
#include "support/HostileImage.h"

namespace {

const std::string kImage = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi";
const std::string kMap = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.map";
const std::string kDebugImage = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.debug.efi";
const std::string kBoards = PEIBOARD_BOARDS_DIR;

// The entry point's RVA and the code section's extent, read from the PE32 headers as
// the format lays them out: the PE header at the offset in 0x3C, the section count at
// +6, the optional header's size at +20, AddressOfEntryPoint at +16 in it, and 40-byte
// section headers after it (name, VirtualSize, VirtualAddress, ...).
struct ImageHeaders {
  uint32_t entryRva = 0;
  uint32_t textRva = 0;
  uint32_t textSize = 0;
};
ImageHeaders readHeaders(const std::vector<uint8_t>& bytes) {
  auto word = [&](size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
  };
  uint32_t pe = word(0x3C);
  uint32_t sections = word(pe + 6) & 0xFFFF;
  uint32_t optionalSize = word(pe + 20) & 0xFFFF;
  ImageHeaders headers;
  headers.entryRva = word(pe + 24 + 16);
  for (uint32_t i = 0; i < sections; i++) {
    size_t section = pe + 24 + optionalSize + 40 * i;
    if (std::memcmp(bytes.data() + section, ".text\0\0\0", 8) == 0) {
      headers.textSize = word(section + 8);
      headers.textRva = word(section + 12);
    }
  }
  return headers;
}

class Coverage : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the differential runs in the sim build: under the sanitizers, reading the bench's own "
                    "symbols alone takes most of a minute";
#endif
    if (!std::filesystem::exists(kImage) || !std::filesystem::exists(kMap)) {
      GTEST_SKIP() << kImage << " is missing: the peim build has not run";
    }
  }

  // `peiboard differential --coverage FILE ARGUMENTS`, which must find every board
  // identical; the file's content.
  static std::string coverageOf(const std::string& arguments, const std::string& file) {
    std::string path = ::testing::TempDir() + "/" + file;
    bench_test::CommandRun run = bench_test::runCommand("differential --coverage " + path + " " + arguments);
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }

  static const nlohmann::json& function(const nlohmann::json& coverage, const std::string& name) {
    for (const nlohmann::json& f : coverage.at("functions")) {
      if (std::find(f.at("names").begin(), f.at("names").end(), name) != f.at("names").end()) {
        return f;
      }
    }
    ADD_FAILURE() << "no function " << name;
    static const nlohmann::json none = {{"names", {}}, {"rva", 0}, {"size", 0}, {"instructions", 0}, {"boots", 0}};
    return none;
  }

  static bool executed(const nlohmann::json& coverage, uint32_t start, uint32_t end) {
    for (const nlohmann::json& range : coverage.at("executed")) {
      if (range[0].get<uint32_t>() < end && start < range[1].get<uint32_t>()) {
        return true;
      }
    }
    return false;
  }
};

// On the default board: the entry ran (the function at the headers' entry point), the
// RTC write that only a fault point reaches did not, and the executed ranges are
// merged ranges inside .text whose bytes the section's figure sums.
TEST_F(Coverage, DefaultBoardReachesTheEntryAndNotTheRtcWrite) {
  nlohmann::json coverage = nlohmann::json::parse(coverageOf(kBoards + "/default.toml", "default-coverage.json"));
  ImageHeaders headers = readHeaders(sim::readModuleImage(kImage).bytes);
  EXPECT_EQ(coverage.at("boots"), 1);
  ASSERT_EQ(coverage.at("sections").size(), 1u);
  const nlohmann::json& text = coverage.at("sections")[0];
  EXPECT_EQ(text.at("name"), ".text");
  EXPECT_EQ(text.at("rva"), headers.textRva);
  EXPECT_EQ(text.at("size"), headers.textSize);

  // The entry runs on every boot, from its first byte.
  const nlohmann::json& entry = function(coverage, "_ModuleEntryPoint");
  EXPECT_EQ(entry.at("rva"), headers.entryRva);
  EXPECT_GT(entry.at("instructions"), 0);
  EXPECT_EQ(entry.at("boots"), 1);
  EXPECT_EQ(entry.at("first_boots"), nlohmann::json::array({"default"}));
  // The RTC is re-initialised only when it is stuck in an update or lost power.
  const nlohmann::json& rtcWrite = function(coverage, "PreMemoryInit.cpp:WriteRtc");
  EXPECT_EQ(rtcWrite.at("instructions"), 0);
  EXPECT_EQ(rtcWrite.at("boots"), 0);

  // Ranges sorted, apart from each other, inside .text; their bytes are the section's.
  uint32_t previousEnd = 0, bytes = 0;
  for (const nlohmann::json& range : coverage.at("executed")) {
    uint32_t start = range[0], end = range[1];
    EXPECT_LT(previousEnd, start);
    EXPECT_LT(start, end);
    EXPECT_GE(start, headers.textRva);
    EXPECT_LE(end, headers.textRva + headers.textSize);
    previousEnd = end;
    bytes += end - start;
  }
  EXPECT_EQ(text.at("executed_bytes"), bytes);
  // A function ran exactly when code of its extent ran, and it was entered at its start.
  for (const nlohmann::json& f : coverage.at("functions")) {
    uint32_t start = f.at("rva"), end = start + f.at("size").get<uint32_t>();
    bool reached = f.at("boots") > 0;
    EXPECT_EQ(reached, f.at("instructions") > 0) << f;
    EXPECT_EQ(reached, executed(coverage, start, end)) << f;
    EXPECT_EQ(reached, executed(coverage, start, start + 1)) << f;
  }
}

// The children's coverage merged in the parent, and the text form: two boards, each
// in a process of its own, the boards that reached a function named in order.
TEST_F(Coverage, MergesTheBoardsProcesses) {
  std::string boards = kBoards + "/default.toml " + kBoards + "/flash-update.toml";
  nlohmann::json alone = nlohmann::json::parse(coverageOf(kBoards + "/default.toml", "alone.json"));
  nlohmann::json both = nlohmann::json::parse(coverageOf("-j 2 " + boards, "both.json"));
  EXPECT_EQ(both.at("boots"), 2);
  const nlohmann::json& entry = function(both, "_ModuleEntryPoint");
  EXPECT_EQ(entry.at("boots"), 2);
  EXPECT_EQ(entry.at("first_boots"), nlohmann::json::array({"default", "flash-update"}));
  // Only a boot that updates the flash opens it for writing.
  EXPECT_EQ(function(alone, "EnableFlashWrite").at("boots"), 0);
  const nlohmann::json& flashWrite = function(both, "EnableFlashWrite");
  EXPECT_EQ(flashWrite.at("boots"), 1);
  EXPECT_EQ(flashWrite.at("first_boots"), nlohmann::json::array({"flash-update"}));
  // Each function's instructions add up; what one board ran is inside what both ran.
  ASSERT_EQ(alone.at("functions").size(), both.at("functions").size());
  for (size_t i = 0; i < alone.at("functions").size(); i++) {
    EXPECT_GE(both.at("functions")[i].at("instructions"), alone.at("functions")[i].at("instructions"));
  }
  for (const nlohmann::json& range : alone.at("executed")) {
    bool inside = false;
    for (const nlohmann::json& merged : both.at("executed")) {
      inside |= merged[0] <= range[0] && range[1] <= merged[1];
    }
    EXPECT_TRUE(inside) << range;
  }

  // The text form: the same figures, and the functions no boot reached by name.
  std::string text = coverageOf("-j 2 " + boards, "both.txt");
  EXPECT_NE(text.find(" _ModuleEntryPoint  (default, flash-update)\n"), std::string::npos) << text;
  size_t unreached = 0;
  for (const nlohmann::json& f : both.at("functions")) {
    unreached += f.at("boots") == 0;
  }
  size_t list = text.find("\nFunctions no boot reached (" + std::to_string(unreached) + ")\n");
  ASSERT_NE(list, std::string::npos) << text;
  EXPECT_NE(text.find("\n  PreMemoryInit.cpp:WriteRtc\n", list), std::string::npos) << text;
}

// lcov's tracefile, by source file: each function's line and count, each line's count.
struct SourceCoverage {
  std::map<std::string, uint32_t> functionLines;
  std::map<std::string, uint64_t> functionCounts;
  std::map<uint32_t, uint64_t> lineCounts;
};
std::map<std::string, SourceCoverage> readLcov(const std::string& text) {
  std::map<std::string, SourceCoverage> sources;
  std::istringstream in(text);
  SourceCoverage* source = nullptr;
  for (std::string line; std::getline(in, line);) {
    std::string key = line.substr(0, line.find(':')), value = line.substr(line.find(':') + 1);
    std::string first = value.substr(0, value.find(',')), second = value.substr(value.find(',') + 1);
    if (key == "SF") {
      source = &sources[value];
    } else if (key == "FN") {
      source->functionLines[second] = std::stoul(first);
    } else if (key == "FNDA") {
      source->functionCounts[second] = std::stoull(first);
    } else if (key == "DA") {
      source->lineCounts[std::stoul(first)] = std::stoull(second);
    }
  }
  return sources;
}

// --coverage FILE.info: the source lines of the image that ran, from the debug image's
// line table, counting the boots that ran them: the first line of PreMemoryInit ran on
// both boards, that of EnableFlashWrite only where the flash is updated, and no line of
// the table slot nothing calls (NoPmicTestStatusB) ran.
TEST_F(Coverage, LineCoverageCountsTheBootsThatRanEachLine) {
  std::string boards = kBoards + "/default.toml " + kBoards + "/flash-update.toml";
  std::map<std::string, SourceCoverage> lcov = readLcov(coverageOf("-j 2 " + boards, "lines.info"));
  nlohmann::json functions = nlohmann::json::parse(coverageOf("-j 2 " + boards, "lines.json"));
  std::string source = std::filesystem::canonical(PEIBOARD_SOURCE_DIR).string() + "/peim/";
  struct Case {
    std::string function;
    std::string file;
    uint64_t boots;
  };
  const Case cases[] = {{"PreMemoryInit", "premem/PreMemoryInit.cpp", 2},
                        {"EnableFlashWrite", "frame/SmallHooks.cpp", 1},
                        {"PmicSelect.cpp:NoPmicTestStatusB", "pmic/PmicSelect.cpp", 0}};
  sim::LineTable table = sim::decodeLineTable(sim::readModuleImage(kDebugImage).bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    const SourceCoverage& file = lcov[source + c.file];
    ASSERT_TRUE(file.functionLines.contains(c.function));
    EXPECT_EQ(file.functionCounts.at(c.function), c.boots);
    EXPECT_EQ(file.lineCounts.at(file.functionLines.at(c.function)), c.boots);
    // Each line the line table gives the function's code counts at most the boots run,
    // and none when no boot reached the function.
    const nlohmann::json& extent = function(functions, c.function);
    uint32_t start = 0x10000000 + extent.at("rva").get<uint32_t>(), end = start + extent.at("size").get<uint32_t>();
    size_t rows = 0;
    for (const sim::LineRow& row : table.rows) {
      if (row.address >= start && row.address < end && !row.endSequence && row.line != 0) {
        rows++;
        uint64_t count = lcov[table.files[row.file]].lineCounts.at(row.line);
        EXPECT_LE(count, 2u) << row.line;
        if (c.boots == 0) {
          EXPECT_EQ(count, 0u) << row.line;
        }
      }
    }
    EXPECT_GT(rows, 0u);
  }
}

// Without a debug image, with one that has no line table and with one of other code,
// --coverage FILE.info stops before any boot, naming the reason; a debug image for no
// line coverage is refused too.
TEST_F(Coverage, LineCoverageNeedsTheImagesDebugImage) {
  std::string planted = bench_test::patchImageByte(kImage, "PreMemoryInit", 425, 0x09, 0x0E,
                                                   ::testing::TempDir() + "/line-coverage-other-code");
  std::string info = ::testing::TempDir() + "/refused.info";
  std::string functions = ::testing::TempDir() + "/refused.json";
  struct Case {
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"--coverage " + info + " --image " + planted, "--coverage " + info + ": the debug image " +
                                                         std::filesystem::path(planted).parent_path().string() +
                                                         "/peiboard.debug.efi: "},
      {"--coverage " + info + " --debug-image " + kImage, "the image has no DWARF line table (.debug_line)"},
      {"--coverage " + info + " --image " + planted + " --debug-image " + kDebugImage,
       "the debug image " + kDebugImage + ": its .text is not that of " + planted},
      {"--coverage " + functions + " --debug-image " + kDebugImage,
       "--debug-image " + kDebugImage + ": only the line coverage reads it (--coverage FILE.info)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::filesystem::remove(info);
    std::filesystem::remove(functions);
    bench_test::CommandRun run = bench_test::runCommand("differential " + kBoards + "/default.toml " + c.arguments);
    EXPECT_EQ(run.status, 2) << run.output << run.errors;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    EXPECT_EQ(run.output.find("identical"), std::string::npos) << "no boot runs: " << run.output;
    EXPECT_FALSE(std::filesystem::exists(info));
    EXPECT_FALSE(std::filesystem::exists(functions));
  }
}

// Symbols at one address are one function, under every name: a second name added to
// the map for memcpy's address adds no function.
TEST(CoverageFunctions, SymbolsAtOneAddressAreOneFunction) {
  if (!std::filesystem::exists(kImage) || !std::filesystem::exists(kMap)) {
    GTEST_SKIP() << kImage << " is missing: the peim build has not run";
  }
  sim::ModuleImage image = sim::readModuleImage(kImage);
  size_t functions = sim::ImageCoverage(image).functions().size();
  std::ifstream in(kMap);
  std::string withAlias;
  for (std::string line; std::getline(in, line);) {
    withAlias += line + "\n";
    if (line.find(" _memcpy ") != std::string::npos) {
      std::string alias = line;
      alias.replace(alias.find(" _memcpy "), 9, " _CopyBytes ");
      withAlias += alias + "\n";
    }
  }
  image.linkMap = withAlias;
  sim::ImageCoverage coverage(image);
  EXPECT_EQ(coverage.functions().size(), functions);
  auto memcpy = std::find_if(coverage.functions().begin(), coverage.functions().end(),
                             [](const sim::FunctionCoverage& f) { return f.names.front() == "memcpy"; });
  ASSERT_NE(memcpy, coverage.functions().end());
  EXPECT_EQ(memcpy->names, (std::vector<std::string>{"memcpy", "CopyBytes"}));
}

// A one-byte miscompile in code that no library board's boot runs: the status
// PreMemoryInit returns when its pool allocation fails, EFI_OUT_OF_RESOURCES
// (0x80000009), becomes EFI_NOT_FOUND (0x8000000E). The library boots alike both ways;
// the allocation kind's point where that allocation fails parts them, on the status.
TEST_F(Coverage, MiscompileOnlyAFaultPointRunsIsFound) {
  constexpr uint32_t kStatusOperand = 425;  // mov esi, 0x80000009: its low byte
  std::string planted = bench_test::patchImageByte(kImage, "PreMemoryInit", kStatusOperand, 0x09, 0x0E,
                                                   ::testing::TempDir() + "/pool-status-miscompile");
  bench_test::CommandRun library = bench_test::runCommand("differential -j 4 --image " + planted);
  EXPECT_EQ(library.status, 0) << library.output;
  bench_test::CommandRun run = bench_test::runCommand("differential -j 4 --kind allocation --image " + planted);
  EXPECT_EQ(run.status, 3) << run.output;
  size_t row = run.output.find("\nDIFFERS    default: allocation 2 fails (AllocatePool 0x2bc bytes in PreMemoryInit) ");
  ASSERT_NE(row, std::string::npos) << run.output;
  EXPECT_NE(
      run.output.find("steps[PreMemoryInit].status\n        A EFI_OUT_OF_RESOURCES\n        B EFI_NOT_FOUND\n", row),
      std::string::npos)
      << run.output.substr(row);
  EXPECT_EQ(run.output.find("\nDIFFERS", row + 1), std::string::npos) << "only that point parts the builds";
}

}  // namespace
