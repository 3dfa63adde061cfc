#include "differential/Differential.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>

#include "base/ProcessPool.h"
#include "base/Text.h"
#include "comparison/BootRecord.h"
#include "comparison/Diff.h"
#include "emu/GuestProcessor.h"
#include "machine/Machine.h"

namespace sim {

namespace {

// The difference of the two runs, each line indented under the board's row.
std::string indented(const BootDiff& diff) {
  std::ostringstream text;
  printDiff(text, diff);
  std::istringstream lines(text.str());
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    out += line.empty() ? "\n" : "    " + line + "\n";
  }
  return out;
}

// NOLINTNEXTLINE(bugprone-exception-escape): as BootRecord, its json member's noexcept move
struct RunRecord {
  BootRecord boot;
  uint64_t hostNs;
};

// One boot; a bench error ends it with outcome "bench-error" and its message.
template <typename Attach>
RunRecord runOnce(const char* label, const Board& board, const SymbolTable& moduleSymbols, Attach attach) {
  auto start = std::chrono::steady_clock::now();
  RunRecord run;
  try {
    Machine machine(board);
    [[maybe_unused]] auto module = attach(machine);
    BootResult result = runBoot(machine);
    run.boot = recordModuleBoot(label, machine, result, moduleSymbols);
  } catch (const GuestFault& fault) {
    // The bench's own error, as the host build raises it, without where the guest was.
    run.boot = recordBenchError(label, fault.cause().empty() ? fault.what() : fault.cause());
  } catch (const BenchError& error) {
    run.boot = recordBenchError(label, error.what());
  }
  run.hostNs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return run;
}

}  // namespace

BoardComparison compareBoard(const Board& board, const ModuleImage& image, bool countCoverage) {
  LinkMap map = parseLinkMap(image.linkMap.value_or(""), image.mapPath, emu_layout::kImageBase);
  SymbolTable moduleSymbols = bothBuildsSymbols(map.symbols);
  BoardComparison comparison;
  comparison.board = board.name;
  RunRecord host = runOnce("host build", board, moduleSymbols, [](Machine&) { return 0; });
  std::map<std::string, uint32_t> depths;
  std::optional<BootCoverage> coverage;
  RunRecord emulated = runOnce("image", board, moduleSymbols, [&](Machine& machine) {
    auto module = std::make_unique<EmulatedModule>(machine, image);
    if (countCoverage) {
      module->countInstructions();
    }
    struct Keeper {
      std::unique_ptr<EmulatedModule> module;
      std::map<std::string, uint32_t>& depths;
      std::optional<BootCoverage>& coverage;
      bool countCoverage;
      ~Keeper() {
        if (module) {
          depths = module->stackDepths();
          if (countCoverage) {
            coverage = coverageOf(*module);
          }
        }
      }
    };
    return Keeper{std::move(module), depths, coverage, countCoverage};
  });
  comparison.stackDepths = depths;
  comparison.coverage = std::move(coverage);
  comparison.hostNs = host.hostNs;
  comparison.imageNs = emulated.hostNs;
  BootDiff diff = diffBoots(host.boot, emulated.boot);
  comparison.identical = diff.identical();
  if (!comparison.identical) {
    comparison.difference = indented(diff);
  }
  return comparison;
}

namespace {

BoardComparison failedComparison(const std::string& board, const std::string& why) {
  BoardComparison failed;
  failed.board = board;
  failed.difference = "    " + why + "\n";
  return failed;
}

nlohmann::json toJson(const BoardComparison& c) {
  nlohmann::json j = {{"board", c.board},       {"identical", c.identical}, {"difference", c.difference},
                      {"stack", c.stackDepths}, {"host_ns", c.hostNs},      {"image_ns", c.imageNs}};
  if (c.coverage) {
    j["coverage"] = toJson(*c.coverage);
  }
  return j;
}

BoardComparison fromJson(const nlohmann::json& j) {
  BoardComparison c{
      j.at("board"),   j.at("identical"), j.at("difference"), j.at("stack").get<std::map<std::string, uint32_t>>(),
      j.at("host_ns"), j.at("image_ns"),  std::nullopt};
  if (j.contains("coverage")) {
    c.coverage = bootCoverageFromJson(j.at("coverage"));
  }
  return c;
}

}  // namespace

std::vector<BoardComparison> runDifferential(const std::vector<Board>& boards, const ModuleImage& image, unsigned jobs,
                                             bool countCoverage, std::chrono::milliseconds timeLimit,
                                             const DifferentialProgress& progress) {
  hostSymbols();  // read once, before the processes part
  std::vector<BoardComparison> results(boards.size());
  size_t done = 0;
  size_t differing = 0;
  runInProcessPool(
      boards.size(), ProcessPoolOptions{jobs, timeLimit, false},
      [&](size_t i) {
        try {
          return toJson(compareBoard(boards[i], image, countCoverage));
        } catch (const std::exception& error) {
          return toJson(failedComparison(boards[i].name, std::string("the comparison stopped: ") + error.what()));
        }
      },
      [&](size_t i, const ChildEnd& end) {
        if (end.result) {
          results[i] = fromJson(*end.result);
        } else if (end.timedOut) {
          results[i] = failedComparison(
              boards[i].name, format("the comparison took more than %g s of host time: its process was ended, the "
                                     "boots are not compared",
                                     static_cast<double>(timeLimit.count()) / 1000));
        } else {
          results[i] = failedComparison(
              boards[i].name,
              "the comparison's process ended without a result (" +
                  (end.signal ? std::string(strsignal(*end.signal)) : "exit status " + std::to_string(end.exitStatus)) +
                  ")");
        }
        done++;
        differing += results[i].identical ? 0 : 1;
        if (progress) {
          progress(done, differing);
        }
      });
  return results;
}

}  // namespace sim
