// The DWARF line table reader against llvm-dwarfdump, an independent decoder of the
// same sections: every row (address, file, line, end of sequence) of the debug image
// the peim build links (DWARF 4), and of a small image compiled here with each DWARF
// version from 2 to 5, its files named relative to the compilation directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/Text.h"
#include "image/ImageError.h"
#include "image/LineTable.h"
#include "support/Command.h"

namespace {

const std::string kDebugImage = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.debug.efi";

struct Row {
  uint64_t address;
  std::string file;
  uint32_t line;
  bool endSequence;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << std::hex << row.address << std::dec << ' ' << row.file << ':' << row.line
             << (row.endSequence ? " end_sequence" : "");
}

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<Row> decodedRows(const std::string& image) {
  sim::LineTable table = sim::decodeLineTable(fileBytes(image));
  std::vector<Row> rows;
  for (const sim::LineRow& row : table.rows) {
    rows.push_back({row.address, table.files.at(row.file), row.line, row.endSequence});
  }
  return rows;
}

std::string joined(const std::string& directory, const std::string& name) {
  return name.starts_with('/') || directory.empty() ? name : directory + "/" + name;
}

// The last "quoted" text of a line of llvm-dwarfdump's output.
std::string quotedText(const std::string& line) {
  size_t end = line.rfind('"');
  size_t start = line.rfind('"', end - 1);
  return line.substr(start + 1, end - start - 1);
}

// The rows as llvm-dwarfdump decodes them, each file by its path: the compilation
// directory (DW_AT_comp_dir of the unit whose DW_AT_stmt_list is the table's offset),
// then the include directory (directory 0 is the compilation directory before DWARF 5),
// then the name. Without paths, each row's file is left empty.
std::vector<Row> dumpedRows(const std::string& image, bool paths) {
  std::map<uint64_t, std::string> compilationDirectories;
  std::istringstream info(bench_test::runCommand("--debug-info " + image, "llvm-dwarfdump").output);
  uint64_t statementList = 0;
  for (std::string line; std::getline(info, line);) {
    if (line.find("DW_AT_stmt_list") != std::string::npos) {
      statementList = std::stoull(line.substr(line.find("(0x") + 1), nullptr, 16);
    } else if (line.find("DW_AT_comp_dir") != std::string::npos) {
      compilationDirectories[statementList] = quotedText(line);
    }
  }

  const std::regex table(R"(^debug_line\[(0x[0-9a-f]+)\])");
  const std::regex version(R"(^ +version: (\d+))");
  const std::regex directory(R"(^include_directories\[ *(\d+)\] = )");
  const std::regex file(R"(^file_names\[ *(\d+)\]:)");
  const std::regex row(R"(^(0x[0-9a-f]{16}) +(\d+) +\d+ +(\d+) +\d+ +\d+ +(.*)$)");
  std::istringstream dump(bench_test::runCommand("--debug-line " + image, "llvm-dwarfdump").output);
  std::vector<Row> rows;
  std::map<uint64_t, std::string> directories;
  std::map<uint64_t, std::pair<std::string, uint64_t>> files;  // name, directory
  uint64_t current = 0;
  std::string compilationDirectory;
  std::smatch match;
  for (std::string line; std::getline(dump, line);) {
    if (std::regex_search(line, match, table)) {
      compilationDirectory = compilationDirectories[std::stoull(match[1], nullptr, 16)];
      directories.clear();
      files.clear();
    } else if (std::regex_search(line, match, version) && std::stoul(match[1]) < 5) {
      directories[0] = compilationDirectory;
    } else if (std::regex_search(line, match, directory)) {
      directories[std::stoull(match[1])] = joined(compilationDirectory, quotedText(line));
    } else if (std::regex_search(line, match, file)) {
      current = std::stoull(match[1]);
    } else if (line.find(" name: ") != std::string::npos) {
      files[current].first = quotedText(line);
    } else if (line.find(" dir_index: ") != std::string::npos) {
      files[current].second = std::stoull(line.substr(line.find(':') + 1));
    } else if (std::regex_search(line, match, row)) {
      const auto& [name, index] = files.at(std::stoull(match[3]));
      rows.push_back({std::stoull(match[1], nullptr, 16), paths ? joined(directories.at(index), name) : "",
                      static_cast<uint32_t>(std::stoul(match[2])),
                      match[4].str().find("end_sequence") != std::string::npos});
    }
  }
  return rows;
}

// Every row of the debug image, as llvm-dwarfdump reads them: the module's sources by
// absolute path, PreMemoryInit's file among them.
TEST(LineTable, EveryRowOfTheDebugImageIsLlvmDwarfdumps) {
  if (!std::filesystem::exists(kDebugImage)) {
    GTEST_SKIP() << kDebugImage << " is missing: the peim build has not run";
  }
  std::vector<Row> rows = decodedRows(kDebugImage);
  std::vector<Row> expected = dumpedRows(kDebugImage, true);
  ASSERT_GT(expected.size(), 1000u);
  EXPECT_EQ(rows, expected);
  std::string source = std::filesystem::canonical(PEIBOARD_SOURCE_DIR).string() + "/peim/premem/PreMemoryInit.cpp";
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const Row& row) { return row.file == source; }));
}

// A small image of two files, compiled in a folder of its own from a path relative to
// it, with each DWARF version. llvm-dwarfdump 14 gives no paths for the line strings of
// a version 5 image: its files are checked against the version 4 image's, which the
// same source gives the same code and rows.
TEST(LineTable, EachDwarfVersionFromTwoToFive) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("peiboard-lines-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "src");
  std::ofstream(folder / "src/twice.h") << "[[gnu::noinline]] inline int Twice(int value) {\n"
                                           "  return value * 2;\n"
                                           "}\n";
  std::ofstream(folder / "src/tiny.cpp") << "#include \"twice.h\"\n"
                                            "\n"
                                            "int gCalls;\n"
                                            "\n"
                                            "int Tiny(int value) {\n"
                                            "  gCalls++;\n"
                                            "  if (value > 3) {\n"
                                            "    return Twice(value) + 1;\n"
                                            "  }\n"
                                            "  return value;\n"
                                            "}\n";
  std::map<int, std::vector<Row>> decoded;
  for (int version : {2, 3, 4, 5}) {
    SCOPED_TRACE("DWARF " + std::to_string(version));
    std::string image = (folder / ("tiny" + std::to_string(version) + ".efi")).string();
    std::string object = (folder / "tiny.obj").string();
    ASSERT_EQ(bench_test::runCommand("--target=i686-unknown-windows-msvc -ffreestanding -Oz -gdwarf-" +
                                         std::to_string(version) + " -c src/tiny.cpp -o " + object,
                                     "cd " + folder.string() + " && clang++")
                  .status,
              0);
    ASSERT_EQ(
        bench_test::runCommand("/dll /noentry /nodefaultlib /debug:dwarf /out:" + image + " " + object, "lld-link")
            .status,
        0);
    decoded[version] = decodedRows(image);
    std::vector<Row> expected = dumpedRows(image, version < 5);
    if (version == 5) {
      ASSERT_EQ(expected.size(), decoded[4].size());
      for (size_t i = 0; i < expected.size(); i++) {
        expected[i].file = decoded[4][i].file;
      }
    }
    EXPECT_EQ(decoded[version], expected);
    // Both functions and both files, by absolute path.
    for (const char* file : {"src/tiny.cpp", "src/twice.h"}) {
      std::string path = (std::filesystem::canonical(folder) / file).string();
      EXPECT_TRUE(std::any_of(decoded[version].begin(), decoded[version].end(), [&](const Row& row) {
        return row.file == path && !row.endSequence;
      })) << path;
    }
  }
  std::filesystem::remove_all(folder);
}

// An image without DWARF, and one whose line table claims a version the reader does
// not know, fail with the reason.
TEST(LineTable, RefusesAnImageWithoutOneOrOfAnUnknownVersion) {
  if (!std::filesystem::exists(kDebugImage)) {
    GTEST_SKIP() << kDebugImage << " is missing: the peim build has not run";
  }
  std::string shipped = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi";
  // The first unit's version, after its 32-bit length, at the start of .debug_line in
  // the file as llvm-readobj finds it.
  std::istringstream sections(bench_test::runCommand("--sections " + kDebugImage, "llvm-readobj").output);
  size_t lineSection = 0;
  bool inLineSection = false;
  for (std::string line; std::getline(sections, line);) {
    if (line.find("Name: ") != std::string::npos) {
      inLineSection = line.find("Name: .debug_line ") != std::string::npos;
    } else if (inLineSection && line.find("PointerToRawData: ") != std::string::npos) {
      lineSection = std::stoul(line.substr(line.find("0x")), nullptr, 16);
    }
  }
  ASSERT_NE(lineSection, 0u);
  std::vector<uint8_t> unknownVersion = fileBytes(kDebugImage);
  unknownVersion.at(lineSection + 4) = 6;
  struct Case {
    std::vector<uint8_t> image;
    std::string message;
  };
  std::vector<Case> cases = {
      {fileBytes(shipped), "the image has no DWARF line table (.debug_line)"},
      {unknownVersion, "line table at " + sim::hex(lineSection) + ": DWARF version 6 is not 2 to 5"},
  };
  for (const Case& c : cases) {
    try {
      sim::decodeLineTable(c.image);
      ADD_FAILURE() << "decoded: " << c.message;
    } catch (const sim::ImageError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

}  // namespace
