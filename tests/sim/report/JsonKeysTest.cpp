// The JSON report's keys against the table of docs/report.md: every key a library
// board's report has is in the table, and every key of the table is in some report.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "support/Command.h"

namespace {

// The keys of the `--json` section's table: each backticked path of a row's first cell.
std::set<std::string> documentedKeys() {
  std::ifstream doc(std::string(PEIBOARD_SOURCE_DIR) + "/docs/report.md");
  std::set<std::string> keys;
  bool inSection = false;
  for (std::string line; std::getline(doc, line);) {
    if (line.starts_with("## ")) {
      inSection = line == "## `--json`";
    }
    if (!inSection || !line.starts_with("| `")) {
      continue;
    }
    std::string cell = line.substr(1, line.find(" |", 1));
    std::regex path("`([^`]+)`");
    for (std::sregex_iterator it(cell.begin(), cell.end(), path), end; it != end; ++it) {
      keys.insert((*it)[1]);
    }
  }
  return keys;
}

// Each leaf of a report as a path: "hooks[].status"; the keys of the objects whose keys
// the boot decides are INDEX and TOKEN.
void addKeys(const nlohmann::json& value, const std::string& path, std::set<std::string>& keys) {
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      std::string name = path == "cmos_extended" ? "INDEX" : path == "pcd" ? "TOKEN" : key;
      addKeys(child, path.empty() ? name : path + "." + name, keys);
    }
  } else if (value.is_array()) {
    for (const nlohmann::json& item : value) {
      addKeys(item, path + "[]", keys);
    }
  } else {
    keys.insert(path);
  }
}

TEST(JsonReport, EveryKeyIsDocumentedAndEveryDocumentedKeyIsEmitted) {
  std::set<std::string> emitted;
  std::vector<std::string> boots;
  for (const auto& file : std::filesystem::directory_iterator(PEIBOARD_BOARDS_DIR)) {
    boots.push_back(file.path().stem().string());
  }
  // No library board breaks its HOB list: a corrupt HOB is the one key they leave out.
  boots.push_back("default --set hobs.corrupt=zero-length");
  for (const std::string& boot : boots) {
    bench_test::CommandRun run = bench_test::runCommand("boot " + boot + " --json");
    ASSERT_EQ(run.status, 0) << boot << ": " << run.errors;
    addKeys(nlohmann::json::parse(run.output), "", emitted);
  }
  std::set<std::string> documented = documentedKeys();
  for (const std::string& key : emitted) {
    EXPECT_TRUE(documented.contains(key)) << key << " is emitted but not in docs/report.md";
  }
  for (const std::string& key : documented) {
    EXPECT_TRUE(emitted.contains(key)) << key << " is in docs/report.md but no report has it";
  }
}

// One convention: statuses as names with their values, addresses as hex strings.
TEST(JsonReport, StatusesAreNamesWithValuesAndAddressesHexStrings) {
  bench_test::CommandRun run = bench_test::runCommand("boot engine-absent --json");
  ASSERT_EQ(run.status, 0) << run.errors;
  nlohmann::json report = nlohmann::json::parse(run.output);
  bool unsupported = false;
  for (const nlohmann::json& hook : report["hooks"]) {
    unsupported |= hook["name"] == "SendUmaInitDone" && hook["status"] == "EFI_UNSUPPORTED (0x80000003)";
    EXPECT_TRUE(hook["status"].is_string()) << hook;
  }
  EXPECT_TRUE(unsupported) << report["hooks"];
  // The handoff HOB comes first, at the start of the HOB list.
  EXPECT_EQ(report["hobs"][0]["address"], "0x10010000");
  EXPECT_EQ(report["memory_map"][0]["start"], "0x0");
  EXPECT_EQ(report["memory_map"][0]["end"], "0xA0000");
}

}  // namespace
