// The shipped image on the emulated processor: its loader, the guest faults, and the
// differential finding a difference planted in the image.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "board/Board.h"
#include "board/BoardFile.h"
#include "context/Memory.h"
#include "differential/Differential.h"
#include "emu/EmulatedModule.h"
#include "emu/ImageLoader.h"
#include "flow/Flow.h"
#include "image/Pe32.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"
#include "support/Command.h"

namespace {

const std::string kImage = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi";
const std::string kMap = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.map";

// The first pad the entry stores its configuration word (0x2003CC81) into.
constexpr uint32_t kFirstPad = 0xFED0C210;

class EmulatedModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kImage) || !std::filesystem::exists(kMap)) {
      GTEST_SKIP() << kImage << " is missing: the peim build has not run";
    }
    image_ = sim::readModuleImage(kImage);
  }

  // A copy of the image, with its map, with `patch` applied to its bytes.
  sim::ModuleImage patched(const std::string& name, const std::function<void(std::vector<uint8_t>&)>& patch) {
    std::string folder = ::testing::TempDir() + "/" + name;
    std::filesystem::create_directories(folder);
    std::vector<uint8_t> bytes = image_.bytes;
    patch(bytes);
    std::ofstream(folder + "/peiboard.efi", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::filesystem::copy_file(kMap, folder + "/peiboard.map", std::filesystem::copy_options::overwrite_existing);
    return sim::readModuleImage(folder + "/peiboard.efi");
  }

  // The file offset of an RVA of the image's code.
  size_t fileOffset(uint32_t rva) const {
    for (const sim::Pe32Section& section : sim::decodePe32(image_.bytes).sections) {
      if (rva >= section.virtualAddress && rva < section.virtualAddress + section.rawSize) {
        return section.rawOffset + (rva - section.virtualAddress);
      }
    }
    ADD_FAILURE() << "RVA " << rva << " is in no section";
    return 0;
  }

  sim::ModuleImage image_;
};

// Headers and sections at the load address, the relocations applied for it: the
// engine PPI's descriptor names the engine PPI's GUID where the loader put it.
TEST_F(EmulatedModuleTest, LoaderPlacesAndRelocatesTheImage) {
  sim::Machine machine(sim::defaultBoard());
  sim::LoadedImage loaded = sim::loadImage(machine.memory(), image_.bytes, sim::emu_layout::kImageBase);
  auto* base = static_cast<const uint8_t*>(machine.memory().translate(sim::emu_layout::kImageBase));
  EXPECT_EQ(base[0], 'M');
  EXPECT_EQ(base[1], 'Z');
  sim::LinkMap map = sim::readLinkMap(kMap, sim::emu_layout::kImageBase);
  EXPECT_EQ(map.preferredBase, 0x10000000u);
  uint32_t descriptor = *map.symbols.address("gEngineUmaPpiDescriptor");
  uint32_t guid = *map.symbols.address("gEngineUmaPpiGuid");
  uint32_t guidField = 0;
  std::memcpy(&guidField, reinterpret_cast<const void*>(uintptr_t{descriptor} + 4), 4);
  EXPECT_EQ(guidField, guid);
  EXPECT_EQ(loaded.entryPoint, *map.symbols.address("_ModuleEntryPoint"));
}

// The module writes its globals: it may not run in place from the read-only flash
// window, nor anywhere outside the RAM.
TEST_F(EmulatedModuleTest, LoaderRefusesTheFlashWindowAndMemoryOutsideTheRam) {
  sim::Machine machine(sim::defaultBoard());
  for (uint32_t address : {0xFFD00000u, 0xFFF00000u, 0x00100000u}) {
    try {
      sim::loadImage(machine.memory(), image_.bytes, address);
      ADD_FAILURE() << "the image was loaded at " << address;
    } catch (const sim::BenchError& error) {
      EXPECT_NE(std::string(error.what()).find(address >= 0xFFD00000u ? "flash window" : "does not fit the RAM"),
                std::string::npos)
          << error.what();
    }
  }
}

// An instruction the processor cannot execute ends the boot with a bench error that
// names the guest EIP, the function it lies in and the last accesses.
TEST_F(EmulatedModuleTest, AnInvalidInstructionIsABenchErrorAtItsSymbol) {
  uint32_t entryRva = sim::decodePe32(image_.bytes).entryPointRva;
  sim::ModuleImage broken = patched("invalid-instruction", [&](std::vector<uint8_t>& bytes) {
    bytes[fileOffset(entryRva)] = 0x0F;  // UD2
    bytes[fileOffset(entryRva) + 1] = 0x0B;
  });
  sim::Machine machine(sim::defaultBoard());
  sim::EmulatedModule module(machine, broken);
  try {
    sim::runBoot(machine);
    FAIL() << "the boot went on past an invalid instruction";
  } catch (const sim::BenchError& error) {
    std::string text = error.what();
    EXPECT_NE(text.find("bench-error"), std::string::npos) << text;
    // The entry's address as loaded, so that the check holds wherever the link puts it.
    char where[64];
    std::snprintf(where, sizeof where, "EIP 0x%08X in _ModuleEntryPoint+0x0", sim::emu_layout::kImageBase + entryRva);
    EXPECT_NE(text.find(where), std::string::npos) << text;
    EXPECT_NE(text.find("the last accesses:"), std::string::npos) << text;
  }
}

// A store the module may not make stops the boot with a bench error that says what
// was written: the module's own CopyBytes, called with a destination in its
// read-only data, in the flash window and in no memory at all.
TEST_F(EmulatedModuleTest, ForbiddenStoresAreBenchErrors) {
  // The destination as the module's own address, which the bench hands over as it is.
  using CopyBytesFunction = void*(EFIAPI*)(uint32_t, const void*, uint32_t);
  sim::LinkMap map = sim::readLinkMap(kMap, sim::emu_layout::kImageBase);
  struct Case {
    uint32_t destination;
    const char* expected;
  };
  const Case cases[] = {
      {*map.symbols.address("gBoardHookPpiGuid"), "wrote to a read-only section of the image at 0x"},
      {0xFFD00000, "wrote to the flash window at 0xFFD00000 (1 bytes), which is read-only"},
      {0x00000000, "wrote unmapped memory at 0x00000000"},
  };
  for (const Case& c : cases) {
    sim::Machine machine(sim::defaultBoard());
    sim::EmulatedModule module(machine, image_);
    auto copy = reinterpret_cast<CopyBytesFunction>(static_cast<uintptr_t>(*map.symbols.address("CopyBytes")));
    const void* source = reinterpret_cast<const void*>(uintptr_t{sim::pei_layout::kBoardRamBase});
    try {
      module.call(copy, c.destination, source, 4u);
      ADD_FAILURE() << "a store at " << c.destination << " went through";
    } catch (const sim::BenchError& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("in CopyBytes+0x"), std::string::npos) << error.what();
    }
  }
}

// With the chipset function reading all ones, the flash controller's base lands in the
// flash window: the register primitives still reach the memory-mapped space there (and
// nothing decodes 0xFFFFFE34), as in the host build, where a plain pointer would read
// the flash.
TEST_F(EmulatedModuleTest, RegisterPrimitivesInTheFlashWindowReachTheRegisterSpace) {
  sim::Board board = sim::defaultBoard();
  sim::applyBoardSetting(board, "faults.pci_all_ones=[\"0:31.0\"]");
  sim::BoardComparison comparison = sim::compareBoard(board, image_);
  EXPECT_TRUE(comparison.identical) << comparison.difference;
  // The bench's error, raised while the guest ran, says where the guest was.
  sim::Machine machine(board);
  sim::EmulatedModule module(machine, image_);
  try {
    sim::runBoot(machine);
    FAIL() << "the undecoded read went through";
  } catch (const sim::BenchError& error) {
    EXPECT_NE(std::string(error.what()).find("mmio read of 4 bytes at 0xfffffe34 is decoded by nothing (EIP 0x"),
              std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find(" in MmioRead32+0x"), std::string::npos) << error.what();
  }
}

// Another module's PMIC driver in PMIC_OPS_HOB is the bench's code: the image calls it
// through traps and does what the host build does, whether the driver's power events
// end the boot or not.
TEST_F(EmulatedModuleTest, AnotherModulesPmicDriverRunsAsInTheHostBuild) {
  for (const char* events : {"0x04", "0x08"}) {
    SCOPED_TRACE(events);
    sim::Board board = sim::defaultBoard();
    sim::applyBoardSetting(board, "pmic.type=5");
    sim::applyBoardSetting(board, "pmic.ops_hob=other");
    sim::applyBoardSetting(board, std::string("pmic.registers.0x02=") + events);
    sim::BoardComparison comparison = sim::compareBoard(board, image_);
    EXPECT_TRUE(comparison.identical) << comparison.difference;
  }
}

// The differential finds a difference planted in the image's code: the pad value the
// entry stores, one bit changed, is the first access that differs.
TEST_F(EmulatedModuleTest, DifferentialFindsAPatchedConstant) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the differential runs in the sim build: under the sanitizers, reading the bench's own "
                  "symbols alone takes most of a minute";
#endif
  sim::ModuleImage planted = patched("planted-difference", [](std::vector<uint8_t>& bytes) {
    const uint8_t value[] = {0x81, 0xCC, 0x03, 0x20};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(value), std::end(value));
    ASSERT_NE(at, bytes.end());
    ASSERT_EQ(std::search(at + 1, bytes.end(), std::begin(value), std::end(value)), bytes.end())
        << "the pad value is in the image more than once";
    *at = 0x80;
  });
  sim::BoardComparison comparison = sim::compareBoard(sim::defaultBoard(), planted);
  EXPECT_FALSE(comparison.identical);
  // The difference as `peiboard diff` prints one, A the host build and B the image,
  // indented under the board's row.
  const std::string& text = comparison.difference;
  auto lineOf = [&](const std::string& start) {
    size_t at = text.find("\n" + start);
    return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  EXPECT_TRUE(text.starts_with("    A: host build (")) << text;
  EXPECT_NE(lineOf("    B: image ("), "") << text;
  char pad[32];
  std::snprintf(pad, sizeof pad, "mmio write w4 0x%X = ", kFirstPad);
  EXPECT_TRUE(lineOf("      A ").starts_with("      A " + std::string(pad) + "0x2003CC81 ")) << text;
  EXPECT_TRUE(lineOf("      B ").starts_with("      B " + std::string(pad) + "0x2003CC80 ")) << text;
  // The same access, at the same virtual time, in the entry.
  std::smatch parting;
  std::string header = lineOf("      access ");
  ASSERT_TRUE(
      std::regex_search(header, parting, std::regex("in step entry, at ([0-9.]+ us) in A and ([0-9.]+ us) in B")))
      << text;
  EXPECT_EQ(parting[1], parting[2]);
  // The pad writes differ, nothing else the boots left.
  EXPECT_NE(text.find("\n    Report keys that differ\n      none\n"), std::string::npos) << text;

  // The command says so with exit status 3; the unchanged image is identical (0).
  bench_test::CommandRun differs =
      bench_test::runCommand("differential --image " + planted.path + " " + PEIBOARD_BOARDS_DIR + "/default.toml");
  EXPECT_EQ(differs.status, 3) << differs.output;
  EXPECT_NE(differs.output.find("DIFFERS    default"), std::string::npos) << differs.output;
  EXPECT_EQ(
      bench_test::runCommand("differential --image " + kImage + " " + PEIBOARD_BOARDS_DIR + "/default.toml").status, 0);
}

TEST(DifferentialCommand, BadInputIsExitStatus2) {
  EXPECT_EQ(bench_test::runCommand("differential --image /nonexistent/peiboard.efi").status, 2);
  EXPECT_EQ(bench_test::runCommand("differential --image " + kImage + " /nonexistent/board.toml").status, 2);
}

}  // namespace
