// The loader of the shipped image at its bounds, and the run without a link map: the
// hardware-access primitives found by their code where the map would name them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/Outcome.h"
#include "board/Board.h"
#include "board/BoardFile.h"
#include "context/Memory.h"
#include "emu/EmulatedModule.h"
#include "emu/GuestLayout.h"
#include "emu/ImageLoader.h"
#include "emu/ModuleImage.h"
#include "emu/PrivilegedScan.h"
#include "emu/Symbols.h"
#include "flow/Flow.h"
#include "image/ImageError.h"
#include "image/Pe32.h"
#include "machine/Machine.h"
#include "support/HostileImage.h"

namespace {

using sim::emu_layout::kImageBase;

// The shipped image links at 0x10000000, its .text at RVA 0x1000.
constexpr uint32_t kLinkedBase = 0x10000000;
constexpr uint32_t kTextRva = 0x1000;
// The RAM from the load address up to the emulator's stack region (its guard page at
// 0x17CFF000).
constexpr uint32_t kRoomBelowStack = 0x17CFF000 - kImageBase;

class ImageLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(bench_test::shippedImagePath())) {
      GTEST_SKIP() << "the peim build has not run";
    }
    bytes_ = bench_test::shippedImageBytes();
  }

  // Whether the loader takes the bytes at the address; a refusal places nothing.
  bool loads(const std::vector<uint8_t>& bytes, uint32_t address = kImageBase) {
    sim::Machine machine(sim::defaultBoard());
    auto* image = static_cast<const uint8_t*>(machine.memory().translate(address));
    try {
      sim::loadImage(machine.memory(), bytes, address);
      return true;
    } catch (const sim::ImageError& error) {
      EXPECT_TRUE(std::all_of(image, image + 0x1000, [](uint8_t byte) { return byte == 0; }))
          << "the refused image was placed: " << error.what();
      return false;
    }
  }

  std::vector<uint8_t> bytes_;
};

// The size of the image up to the emulator's stack region, and the entry point up to
// the last byte of .text: one below, at and one above each bound.
TEST_F(ImageLoaderTest, SizeAndEntryPointAreTakenUpToTheirBounds) {
  for (uint32_t size : {kRoomBelowStack - 1, kRoomBelowStack, kRoomBelowStack + 1}) {
    std::vector<uint8_t> bytes = bytes_;
    bench_test::setSizeOfImage(bytes, size);
    EXPECT_EQ(loads(bytes), size <= kRoomBelowStack) << std::hex << size;
  }
  uint32_t textEnd = kTextRva + sim::decodePe32(bytes_).sections.front().virtualSize;
  for (uint32_t entry : {textEnd - 2, textEnd - 1, textEnd}) {
    std::vector<uint8_t> bytes = bytes_;
    bench_test::setEntryPoint(bytes, entry);
    EXPECT_EQ(loads(bytes), entry < textEnd) << std::hex << entry;
  }
}

// An image without base relocations runs only where it is linked: refused when moved.
TEST_F(ImageLoaderTest, AnImageWithoutRelocationsLoadsOnlyAtItsOwnBase) {
  std::vector<uint8_t> bytes = bytes_;
  bench_test::removeRelocations(bytes);
  EXPECT_TRUE(loads(bytes, kLinkedBase));
  EXPECT_FALSE(loads(bytes, kImageBase));
  EXPECT_TRUE(loads(bytes_, kImageBase));
}

// The primitives found by their code are those the link map names, at the same
// addresses and no others.
TEST_F(ImageLoaderTest, PrimitivesFoundByCodeAreThoseTheMapNames) {
  sim::Machine machine(sim::defaultBoard());
  sim::LoadedImage loaded = sim::loadImage(machine.memory(), bytes_, kImageBase);
  const sim::LoadedSection& text = loaded.sections.front();
  ASSERT_TRUE(text.executable);
  const sim::CodeBytes code[] = {
      {text.address, {static_cast<const uint8_t*>(machine.memory().translate(text.address)), text.size}}};
  sim::SymbolTable found = sim::primitivesByCode(code);
  sim::LinkMap map = sim::readLinkMap(bench_test::shippedMapPath(), kImageBase);
  const std::vector<std::string> names = {"CpuPause",   "CpuHaltPause", "PhysicalAddressToPointer",
                                          "MmioRead8",  "MmioRead16",   "MmioRead32",
                                          "MmioWrite8", "MmioWrite16",  "MmioWrite32"};
  for (const std::string& name : names) {
    EXPECT_EQ(found.address(name), map.symbols.address(name)) << name;
  }
  EXPECT_EQ(found.symbols().size(), names.size());
}

// Code in which the bench cannot tell the primitives apart without names is refused:
// two functions with a primitive's code, and PAUSE functions that are not one of each
// kind (called only in a loop without exit, called otherwise).
TEST(PrimitivesByCode, AmbiguousCodeIsRefused) {
  constexpr uint32_t kAt = 0x17C01000;
  // Code at kAt, and what its refusal says (nothing: it is taken).
  struct Program {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // call rel32 (E8), from one offset to another.
  auto call = [](uint32_t from, uint32_t to) {
    uint32_t rel = to - (from + 5);
    return std::vector<uint8_t>{0xE8, static_cast<uint8_t>(rel), static_cast<uint8_t>(rel >> 8),
                                static_cast<uint8_t>(rel >> 16), static_cast<uint8_t>(rel >> 24)};
  };
  using Parts = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
  // The parts at their offsets, INT3 padding between them.
  auto placed = [](const Parts& parts) {
    std::vector<uint8_t> all;
    for (const auto& [offset, part] : parts) {
      all.resize(offset, 0xCC);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  // pause; ret
  const std::vector<uint8_t> pause = {0xF3, 0x90, 0xC3};
  // mov eax, [esp+4]; mov eax, [eax]; ret
  const std::vector<uint8_t> read32 = {0x8B, 0x44, 0x24, 0x04, 0x8B, 0x00, 0xC3};
  // jmp to the call before it
  const std::vector<uint8_t> haltLoop = {0xEB, 0xF9};
  // 0: call 0x20; 5: jmp 0 (a loop without exit); 7: call 0x30; 12: call 0x40; 17: ret;
  // then the three functions, and what `more` adds.
  auto program = [&](const std::vector<uint8_t>& at20, const std::vector<uint8_t>& at30,
                     const std::vector<uint8_t>& at40, const Parts& more = {}) {
    Parts parts = {{0, call(0, 0x20)}, {5, haltLoop}, {7, call(7, 0x30)}, {12, call(12, 0x40)},
                   {17, {0xC3}},       {0x20, at20},  {0x30, at30},       {0x40, at40}};
    parts.insert(parts.end(), more.begin(), more.end());
    return placed(parts);
  };
  const Program programs[] = {
      {"one of each", program(pause, pause, read32), ""},
      {"two MmioRead32", program(pause, pause, read32, {{0x48, call(0x48, 0x50)}, {0x50, read32}}),
       "two functions of the image (at 0x17C01040 and 0x17C01050) have that code"},
      {"no halt pause", program(read32, pause, pause), "has not one of each"},
  };
  for (const Program& p : programs) {
    SCOPED_TRACE(p.what);
    const sim::CodeBytes code[] = {{kAt, p.bytes}};
    if (p.message.empty()) {
      sim::SymbolTable found = sim::primitivesByCode(code);
      EXPECT_EQ(found.address("CpuHaltPause"), kAt + 0x20);
      EXPECT_EQ(found.address("CpuPause"), kAt + 0x30);
      EXPECT_EQ(found.address("MmioRead32"), kAt + 0x40);
      continue;
    }
    try {
      sim::primitivesByCode(code);
      ADD_FAILURE() << "the code was taken";
    } catch (const sim::ImageError& error) {
      EXPECT_NE(std::string(error.what()).find(p.message), std::string::npos) << error.what();
    }
  }
}

// Without the map the module's HaltForever parks the processor (outcome halt), as
// with it: the PAUSE of CpuHaltPause is told from CpuPause's by its code.
TEST_F(ImageLoaderTest, WithoutTheMapHaltForeverHalts) {
  using HaltFunction = void(EFIAPI*)();
  auto halt = reinterpret_cast<HaltFunction>(static_cast<uintptr_t>(
      *sim::readLinkMap(bench_test::shippedMapPath(), kImageBase).symbols.address("HaltForever")));
  for (bool withMap : {true, false}) {
    SCOPED_TRACE(withMap ? "with the map" : "without the map");
    sim::ModuleImage image = sim::readModuleImage(bench_test::writeImage("halt", bytes_, withMap));
    ASSERT_EQ(image.linkMap.has_value(), withMap);
    // A PAUSE taken for CpuPause's would spin to the time bound: a short one.
    sim::Board board = sim::defaultBoard();
    board.virtualTimeLimitNs = 1'000'000;
    sim::Machine machine(board);
    sim::EmulatedModule module(machine, image);
    try {
      module.call(halt);
      ADD_FAILURE() << "HaltForever returned";
    } catch (const sim::BootStop& stop) {
      EXPECT_EQ(stop.outcome, sim::Outcome::Halt) << stop.detail;
    }
  }
}

// Without the map a fault names the guest address as an offset into the image: UD2 at
// the entry point is "image+" the entry's RVA.
TEST_F(ImageLoaderTest, WithoutTheMapAFaultNamesItsImageOffset) {
  uint32_t entry = sim::decodePe32(bytes_).entryPointRva;
  std::vector<uint8_t> bytes = bytes_;
  const uint8_t ud2[] = {0x0F, 0x0B};
  std::copy(std::begin(ud2), std::end(ud2), bytes.begin() + bench_test::fileOffsetOf(bytes, entry));
  sim::Machine machine(sim::defaultBoard());
  sim::EmulatedModule module(machine, sim::readModuleImage(bench_test::writeImage("fault-offset", bytes, false)));
  try {
    sim::runBoot(machine);
    FAIL() << "the boot went on past UD2";
  } catch (const sim::BenchError& error) {
    char where[32];
    std::snprintf(where, sizeof where, " in image+0x%X", entry);
    EXPECT_NE(std::string(error.what()).find(where), std::string::npos) << error.what();
  }
}

}  // namespace
