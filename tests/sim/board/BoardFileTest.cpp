/*
 * Follows a board description from text to booted machine to printed result. Board files and
 * single settings are parsed into a sim::Board and its fields compared, or refused with a
 * BoardError whose message is checked. Boards are then booted on a sim::Machine, and the JSON
 * report and folded trace are parsed back and checked against each other. The last tests run the
 * built command through the shell for its report and exit status. A machine has to go through
 * runBoot before its trace or report says anything about a boot.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "board/BoardFile.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "pi/PublishedValues.h"
#include "report/JsonReport.h"
#include "trace/TracePrinting.h"

namespace {

// Puts the file in the temporary directory with "peiboard-test-" before its name, replacing one
// left by an earlier run. The stream is a temporary that closes at the end of its statement, so
// the content is on disk before the path is returned.
std::string writeFile(const std::string& name, const std::string& content) {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("peiboard-test-" + name);
  std::ofstream(path) << content;
  return path.string();
}

// Returns the first variable of that name, or null when the board has none. The pointer goes into
// board.variables, so it holds only until that vector changes.
const sim::VariableSpec* variable(const sim::Board& board, const char16_t* name) {
  for (const sim::VariableSpec& v : board.variables) {
    if (v.name == name) {
      return &v;
    }
  }
  return nullptr;
}

TEST(BoardFile, KeysInTablesAndDottedFormSetTheBoard) {
  std::string path = writeFile("keys.toml", R"(
[boot]
mode = "s3"
[pmic]
type = "none"
registers.0x2F = 0x45
[setup]
0x1EA = 3
sideband_buffer_kib = 0x0140
[variables]
memceil = 0x80000000
memory_type_information = "09000000 40000000"
[record]
platform_class = 6
[faults]
i2c_stop_acknowledging = ["0:0x6B@2"]
)");
  sim::Board board = sim::loadBoardFile(path);
  EXPECT_EQ(board.bootMode, published::BOOT_ON_S3_RESUME);
  EXPECT_EQ(board.pmic.type, sim::PmicType::None);
  EXPECT_EQ(board.pmic.registers.at(0x2F), 0x45);
  // "Setup" bytes by offset and by field name, the 16-bit field little-endian.
  const sim::VariableSpec* setup = variable(board, u"Setup");
  // Fatal, because the lines below dereference the pointer.
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->data.size(), 0x212u);
  // Offset 0x1EA comes right after the two bytes of the field at 0x1E8, so a field written too
  // wide could show up here.
  EXPECT_EQ(setup->data[0x1EA], 3);
  EXPECT_EQ(setup->data[0x1E8], 0x40);
  EXPECT_EQ(setup->data[0x1E9], 0x01);
  // Four bytes, lowest first: 0x80000000 ends in 0x80.
  EXPECT_EQ(variable(board, u"MemCeil.")->data, (std::vector<uint8_t>{0, 0, 0, 0x80}));
  EXPECT_EQ(variable(board, u"MemoryTypeInformation")->data.size(), 8u);
  ASSERT_EQ(board.recordChanges.size(), 1u);
  // The class is kept as a change to the platform record at offset 0xF0 (240), the last of its 241
  // bytes.
  EXPECT_EQ(board.recordChanges[0].offset, 0xF0u);
  ASSERT_EQ(board.i2c.faults.size(), 1u);
  // The number after the @ in "0:0x6B@2".
  EXPECT_EQ(board.i2c.faults[0].stopAcknowledgingFrom, 2u);
}

// A setting is the table, a dot, the key, an equals sign and the value; a word such as recovery
// goes without the quotes TOML needs.
TEST(BoardFile, SettingsOverrideWithTheSameNames) {
  sim::Board board = sim::defaultBoard();
  sim::applyBoardSetting(board, "pmic.type=6");
  sim::applyBoardSetting(board, "boot.mode=recovery");
  sim::applyBoardSetting(board, "setup.0x1EA=3");
  sim::applyBoardSetting(board, "limits.virtual_seconds=5");
  EXPECT_EQ(board.pmic.type, sim::PmicType::Type6);
  EXPECT_EQ(board.bootMode, published::BOOT_IN_RECOVERY_MODE);
  EXPECT_EQ(variable(board, u"Setup")->data[0x1EA], 3);
  // Seconds become nanoseconds; 5,000,000,000 no longer fits in 32 bits.
  EXPECT_EQ(board.virtualTimeLimitNs, 5'000'000'000u);
}

// A new count of variable MTRRs replaces the base and mask pairs and nothing else of
// the MSRs around them.
TEST(BoardFile, AVariableMtrrCountKeepsTheOtherMsrs) {
  sim::Board board = sim::defaultBoard();
  sim::applyBoardSetting(board, "mtrr.variable_count=10");
  // The low byte of MSR 0xFE is the count. Pair n sits at 0x200 + 2n and the address after it, so
  // ten pairs end at 0x213 and two end at 0x203. MSR 0x2E0 lies beyond the pairs and has to keep
  // its value through both changes.
  EXPECT_EQ(board.msrs.at(0xFE) & 0xFF, 10u);
  EXPECT_TRUE(board.msrs.contains(0x213));
  EXPECT_FALSE(board.msrs.contains(0x214));
  EXPECT_EQ(board.msrs.at(0x2E0), 0x3u);
  sim::applyBoardSetting(board, "mtrr.variable_count=2");
  EXPECT_FALSE(board.msrs.contains(0x204));
  EXPECT_EQ(board.msrs.at(0x2E0), 0x3u);
}

struct BadInput {
  // Also the end of the file's name on disk, which is why the expected messages can start with it.
  const char* name;
  std::string content;
  std::string message;  // a part of the error
};

// Bad input names the file, the line and the key.
TEST(BoardFile, BadInputIsRefusedWithFileLineAndKey) {
  // Lines count from 1. 51E85 is a float in TOML, hence the integer error. A 41st MTRR pair would
  // start at 0x200 + 80 = 0x250, which is the first fixed-range MTRR. The bytes C2 B5 are a micro
  // sign in UTF-8, outside ASCII.
  const BadInput cases[] = {
      {"malformed.toml", "[pmic]\ntype = [\n", "malformed.toml:2"},
      {"unknown.toml", "[pmic]\ntype = 5\ncolour = 3\n", "unknown.toml:3: key 'pmic.colour': no such key"},
      {"range.toml", "[battery]\nmv = 9000\n", "range.toml:2: key 'battery.mv': value 9000 out of range"},
      {"choice.toml", "[flash]\ndigest = \"ok\"\n", "key 'flash.digest': 'ok' is not one of good, bad, missing"},
      {"kind.toml", "[engine]\npresent = 1\n", "key 'engine.present': expected true or false"},
      {"float.toml", "[mtrr]\nvariable_count = 51E85\n", "key 'mtrr.variable_count': expected an integer"},
      {"flash.toml", "[flash]\nfile = \"peiboard-test-short.bin\"\n", "not the 3 MiB of the flash"},
      {"limit.toml", "[limits]\nvirtual_seconds = 0\n", "value 0 out of range 1..86400"},
      {"mtrrs.toml", "[mtrr]\nvariable_count = 41\n", "value 41 out of range 0..40"},
      {"pci.toml", "[faults]\npci_all_ones = [\"0:31\"]\n", "'0:31' is not BUS:DEVICE.FUNCTION"},
      {"ascii.toml", "[board]\ndescription = \"5 \xC2\xB5s\"\n", "ascii.toml:2: a board description is ASCII text"},
      // A key of 900 KB, in a file under the 1 MiB limit: quoted cut, with no suggestion.
      {"long-key.toml", std::string(900'000, 'k') + " = 1\n",
       "long-key.toml:1: key 'kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk... (900,000 characters)': "
       "no such key (see "},
      {"long-field.toml", "[setup]\n" + std::string(900'000, 'f') + " = 1\n",
       "has no field 'ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff... (900,000 characters)'"},
  };
  // Has to exist before the loop: flash.toml names it with the prefix that writeFile adds, and its
  // 100 bytes give the size error.
  writeFile("short.bin", std::string(100, '\0'));
  for (const BadInput& c : cases) {
    std::string path = writeFile(c.name, c.content);
    try {
      sim::loadBoardFile(path);
      // Reached only when nothing was thrown. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const sim::BoardError& error) {
      std::string message = error.what();
      EXPECT_NE(message.find(c.message), std::string::npos) << message.substr(0, 1000);
      // The message quotes its input cut, and suggests nothing for a long key.
      EXPECT_LT(message.size(), 300u) << message.substr(0, 1000);
    }
  }
  // Settings report bad input with the same exception as files: an unknown type, a text without an
  // equals sign, and a description that is not ASCII.
  sim::Board board = sim::defaultBoard();
  EXPECT_THROW(sim::applyBoardSetting(board, "pmic.type=7"), sim::BoardError);
  EXPECT_THROW(sim::applyBoardSetting(board, "nothing"), sim::BoardError);
  EXPECT_THROW(sim::applyBoardSetting(board, "board.description=5 \xC2\xB5s"), sim::BoardError);
}

// The documentation lists every key the parser takes.
TEST(BoardFile, EveryKeyIsDocumented) {
  // If the file cannot be read, doc stays empty and each key is reported as missing, so the test
  // cannot pass by accident.
  std::ifstream in(std::string(PEIBOARD_SOURCE_DIR) + "/docs/boards.md");
  std::stringstream doc;
  doc << in.rdbuf();
  for (const sim::BoardKey& key : sim::boardKeys()) {
    // A name ending in a dot is a prefix for many keys and is documented with a star: "setup." is
    // looked up as "setup.*".
    std::string name = key.name.back() == '.' ? key.name + "*" : key.name;
    EXPECT_NE(doc.str().find("`" + name + "`"), std::string::npos) << name;
  }
}

// The default board written out is the built-in one.
TEST(BoardFile, TheShippedDefaultBoardBootsLikeTheBuiltInOne) {
  // Boots a new machine for each board and returns its trace as text. Comparing traces compares
  // what the boots do, so a differing field that has no effect on the trace would go unnoticed
  // here.
  auto trace = [](const sim::Board& board) {
    sim::Machine machine(board);
    sim::runBoot(machine);
    std::ostringstream text;
    sim::printTrace(text, machine.trace());
    return text.str();
  };
  EXPECT_EQ(trace(sim::loadBoardFile(std::string(PEIBOARD_BOARDS_DIR) + "/default.toml")), trace(sim::defaultBoard()));
}

// Boots the default board anew for each test and keeps both the machine and the result, since
// writeJsonReport takes the two together.
class JsonOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<sim::Machine>(sim::defaultBoard());
    result_ = sim::runBoot(*machine_);
  }
  std::unique_ptr<sim::Machine> machine_;
  sim::BootResult result_;
};

TEST_F(JsonOutput, TheReportHasItsStableKeys) {
  std::ostringstream text;
  sim::writeJsonReport(text, *machine_, result_);
  nlohmann::json report = nlohmann::json::parse(text.str());
  EXPECT_EQ(report["outcome"], "handoff");
  for (const char* key : {"outcome_detail", "virtual_time_us", "hooks", "ppis", "hobs", "mtrr", "memory_map",
                          "cmos_extended", "pcd", "counters"}) {
    EXPECT_TRUE(report.contains(key)) << key;
  }
  // Hooks and callbacks in call order, statuses as their names with their values.
  double last = 0;
  for (const auto& hook : report["hooks"]) {
    // Equal start times are allowed; going backwards is not.
    EXPECT_GE(hook["start_us"].get<double>(), last);
    last = hook["start_us"].get<double>();
  }
  EXPECT_EQ(report["hooks"][0]["name"], "entry");
  EXPECT_EQ(report["hooks"][0]["status"], "EFI_SUCCESS (0x00000000)");
  // The x86 fixed-range MTRRs: one for 64 KiB ranges, two for 16 KiB and eight for 4 KiB.
  EXPECT_EQ(report["mtrr"]["fixed"].size(), 11u);
  // The platform record as a GUID HOB with its data, the GUID in registry form.
  bool record = false;
  for (const auto& hob : report["hobs"]) {
    // value() with a default lets a HOB that has no name pass by without an error.
    if (hob.value("name", "") == "PLATFORM_INFO_HOB") {
      record = true;
      EXPECT_EQ(hob["guid"], "1E2ACC41-E26A-483D-AFC7-A056C34E087B");
      // Two hex digits stand for one byte, so position 4 is byte 2 of the record.
      EXPECT_EQ(hob["data_hex"].get<std::string>().substr(4, 2), "06");
    }
  }
  // Without this, a report lacking the record would pass, as the checks in the loop would not run.
  EXPECT_TRUE(record);
  EXPECT_GT(report["counters"]["i2c_transfers"].get<int>(), 0);
}

TEST_F(JsonOutput, TheFoldedTraceIsOneObjectPerEntryWithDecodedViews) {
  std::ostringstream text;
  sim::writeFoldedTrace(text, machine_->trace().entries());
  std::istringstream lines(text.str());
  std::vector<nlohmann::json> entries;
  size_t i2c = 0, sideband = 0;
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json entry = nlohmann::json::parse(line);
    ASSERT_TRUE(entry.contains("t_ns") && entry.contains("space")) << line;
    if (entry["space"] == "i2c") {
      i2c++;
      EXPECT_TRUE(entry.contains("bus") && entry.contains("device") && entry.contains("register") &&
                  entry.contains("ack"));
    }
    // The condition adds 1 when true, so this counts the sideband lines that carry a port.
    sideband += entry["space"] == "sideband" && entry.contains("port");
    entries.push_back(std::move(entry));
  }
  // The trace is folded already as it is stored: one line is written for each entry.
  EXPECT_EQ(entries.size(), machine_->trace().size());
  EXPECT_GT(i2c, 0u);
  EXPECT_GT(sideband, 0u);
  // Read as documented, an "again" line repeats the lines it names and "count" says how
  // many operations a line stands for (a spin's instructions are one operation): the
  // lines give back every operation of the boot.
  std::function<uint64_t(size_t, size_t)> operations = [&](size_t first, size_t end) {
    uint64_t total = 0;
    for (size_t i = first; i < end; i++) {
      const nlohmann::json& e = entries[i];
      // A line without a count stands for one operation.
      uint64_t count = e.value("count", 1);
      if (e.value("name", "") == "again") {
        size_t from = e["from"];
        total += count * operations(from, from + e["entries"].get<size_t>());
      } else {
        total += e.value("name", "") == sim::kSpinName ? 1 : count;
      }
    }
    return total;
  };
  std::ostringstream report;
  sim::writeJsonReport(report, *machine_, result_);
  EXPECT_EQ(operations(0, entries.size()), nlohmann::json::parse(report.str())["counters"]["operations"]);
}

// The command reports the virtual time of the boot and the host time it cost; a report
// made by the library alone has no host time, so that it is the same from run to run.
TEST(PeiboardCommand, ReportsTheVirtualTimeAndTheHostTime) {
  // The process id keeps test runs going on at the same time from sharing the file.
  std::string output =
      std::filesystem::temp_directory_path() / ("peiboard-host-time-" + std::to_string(getpid()) + ".json");
  ASSERT_EQ(std::system((std::string(PEIBOARD_TOOL) + " boot --json > " + output).c_str()), 0);
  nlohmann::json report = nlohmann::json::parse(std::ifstream(output));
  std::filesystem::remove(output);
  EXPECT_GT(report["virtual_time_us"].get<double>(), 0);
  EXPECT_GT(report["host_time_ms"].get<double>(), 0);

  sim::Machine machine(sim::defaultBoard());
  std::ostringstream text;
  // runBoot is an argument here, so it has finished before the body of writeJsonReport runs.
  sim::writeJsonReport(text, machine, sim::runBoot(machine));
  EXPECT_FALSE(nlohmann::json::parse(text.str()).contains("host_time_ms"));
}

// The command's exit status: 0 for any outcome, 2 for bad input.
TEST(PeiboardCommand, ExitStatus) {
  std::string tool = PEIBOARD_TOOL;
  std::string quiet = " > /dev/null 2>&1";
  // std::system returns a wait status, not the exit code: on Linux an exit with 2 comes back as
  // 512, and WEXITSTATUS extracts the 2.
  EXPECT_EQ(WEXITSTATUS(std::system((tool + " boot" + quiet).c_str())), 0);
  EXPECT_EQ(WEXITSTATUS(std::system((tool + " boot " + PEIBOARD_BOARDS_DIR + "/corrupted-image.toml" + quiet).c_str())),
            0);
  EXPECT_EQ(WEXITSTATUS(std::system((tool + " boot --set pmic.type=7" + quiet).c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system((tool + " boot /nonexistent.toml" + quiet).c_str())), 2);
}

}  // namespace
