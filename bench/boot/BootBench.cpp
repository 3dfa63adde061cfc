// The host time of a boot against the host time of the module's own SHA-256 of the
// firmware image (the heaviest work the module does, compiled as the host build
// compiles it), measured in one process, interleaved pair by pair. What a boot costs
// beyond the hash is the bench's own work.
//
//   boot_bench pairs N BOARD...  per board, one warm-up pair, then N timed pairs: one
//                                JSON line per board with every time in ns
//   boot_bench boot BOARD        two boots: the first builds the process's caches,
//                                the second is the one a sweep pays (for callgrind)
//   boot_bench hash              the hash once (for callgrind)
//   boot_bench emulated N IMAGE  the default board booted by the host build and by
//                                IMAGE on the emulated processor, interleaved: one
//                                warm-up pair, N timed pairs, then one boot of the image
//                                counting its instructions by function; one JSON line
//
// BOARD is a board file or "default", the built-in board. Exits 1 when the benchmark
// itself fails: a digest that differs from OpenSSL's, a board that does not load.

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Sha256.h"
#include "board/BoardFile.h"
#include "devices/Flash.h"
#include "emu/EmulatedModule.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "report/Report.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t nanosecondsSince(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

sim::Board loadBoard(const std::string& name) {
  sim::Board board = name == "default" ? sim::defaultBoard() : sim::loadBoardFile(name);
  board.strict = false;
  return board;
}

// The image the default board's flash holds, as the post-memory hook hashes it.
std::vector<uint8_t> defaultImage() {
  std::span<const uint8_t> image = sim::generatedImage(sim::defaultBoard().flash.seed);
  return {image.begin(), image.end()};
}

std::array<uint8_t, 32> moduleHash(const std::vector<uint8_t>& image) {
  SHA256_CONTEXT context;
  std::array<uint8_t, 32> digest{};
  Sha256Begin(&context);
  Sha256Feed(&context, image.data(), static_cast<uint32_t>(image.size()));
  Sha256End(&context, digest.data());
  return digest;
}

struct Boot {
  uint64_t hostNs;  // building the machine, the boot and taking the machine down
  sim::Outcome outcome;
  uint64_t virtualNs;
  size_t entries;
  uint64_t operations;
};

Boot bootOnce(const sim::Board& board) {
  Clock::time_point start = Clock::now();
  auto machine = std::make_unique<sim::Machine>(board);
  sim::BootResult result = sim::runBoot(*machine);
  uint64_t hostNs = nanosecondsSince(start);
  // Counted outside the time: the benchmark's own look at the trace.
  Boot boot{0, result.outcome, machine->clock().now(), machine->trace().size(),
            sim::countTrace(machine->trace()).operations};
  start = Clock::now();
  machine.reset();
  boot.hostNs = hostNs + nanosecondsSince(start);
  return boot;
}

int pairs(int count, const std::vector<std::string>& boards) {
  std::vector<uint8_t> image = defaultImage();
  const std::array<uint8_t, 32> expected = sim::sha256(image);
  for (const std::string& name : boards) {
    sim::Board board = loadBoard(name);
    std::vector<uint64_t> bootNs, hashNs;
    Boot last{};
    for (int i = 0; i <= count; i++) {
      Clock::time_point start = Clock::now();
      std::array<uint8_t, 32> digest = moduleHash(image);
      uint64_t hash = nanosecondsSince(start);
      if (digest != expected) {
        std::fprintf(stderr, "boot_bench: the module's SHA-256 of the image differs from OpenSSL's\n");
        return 1;
      }
      last = bootOnce(board);
      // The first pair builds the process's caches (the generated flash and its digest).
      if (i > 0) {
        hashNs.push_back(hash);
        bootNs.push_back(last.hostNs);
      }
    }
    nlohmann::json line = {{"board", board.name},
                           {"outcome", sim::outcomeName(last.outcome)},
                           {"virtual_ns", last.virtualNs},
                           {"trace_entries", last.entries},
                           {"operations", last.operations},
                           {"boot_ns", bootNs},
                           {"hash_ns", hashNs}};
    std::cout << line.dump() << std::endl;
  }
  return 0;
}

// One boot of the image; with `counted`, the instructions it executed by function.
Boot bootImage(const sim::Board& board, const sim::ModuleImage& image,
               std::map<std::string, uint64_t>* counted = nullptr) {
  Clock::time_point start = Clock::now();
  auto machine = std::make_unique<sim::Machine>(board);
  auto module = std::make_unique<sim::EmulatedModule>(*machine, image);
  if (counted != nullptr) {
    module->countInstructions();
  }
  sim::BootResult result = sim::runBoot(*machine);
  uint64_t hostNs = nanosecondsSince(start);
  Boot boot{0, result.outcome, machine->clock().now(), machine->trace().size(),
            sim::countTrace(machine->trace()).operations};
  if (counted != nullptr) {
    *counted = module->instructionsByFunction();
  }
  start = Clock::now();
  module.reset();
  machine.reset();
  boot.hostNs = hostNs + nanosecondsSince(start);
  return boot;
}

int emulated(int count, const std::string& imagePath) {
  sim::ModuleImage image = sim::readModuleImage(imagePath);
  sim::Board board = loadBoard("default");
  std::vector<uint64_t> hostNs, imageNs;
  Boot host{}, emulatedBoot{};
  for (int i = 0; i <= count; i++) {
    host = bootOnce(board);
    emulatedBoot = bootImage(board, image);
    if (host.virtualNs != emulatedBoot.virtualNs || host.operations != emulatedBoot.operations) {
      std::fprintf(stderr, "boot_bench: the image's boot differs from the host build's\n");
      return 1;
    }
    if (i > 0) {
      hostNs.push_back(host.hostNs);
      imageNs.push_back(emulatedBoot.hostNs);
    }
  }
  std::map<std::string, uint64_t> byFunction;
  Boot counted = bootImage(board, image, &byFunction);
  nlohmann::json line = {{"board", board.name},          {"outcome", sim::outcomeName(emulatedBoot.outcome)},
                         {"image_sha256", image.sha256}, {"operations", emulatedBoot.operations},
                         {"host_build_ns", hostNs},      {"image_ns", imageNs},
                         {"counted_ns", counted.hostNs}, {"instructions", byFunction}};
  std::cout << line.dump() << std::endl;
  return 0;
}

}  // namespace

// Kept out of line and named, so that callgrind can count it alone.
__attribute__((noinline)) void measuredBoot(const sim::Board& board) { bootOnce(board); }
__attribute__((noinline)) void measuredHash(const std::vector<uint8_t>& image) { moduleHash(image); }

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 3 && args[0] == "pairs") {
      return pairs(std::stoi(args[1]), {args.begin() + 2, args.end()});
    }
    if (args.size() == 2 && args[0] == "boot") {
      sim::Board board = loadBoard(args[1]);
      bootOnce(board);
      measuredBoot(board);
      return 0;
    }
    if (args.size() == 3 && args[0] == "emulated") {
      return emulated(std::stoi(args[1]), args[2]);
    }
    if (args.size() == 1 && args[0] == "hash") {
      std::vector<uint8_t> image = defaultImage();
      measuredHash(image);
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "boot_bench: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: boot_bench pairs N BOARD... | boot BOARD | hash | emulated N IMAGE\n");
  return 2;
}
