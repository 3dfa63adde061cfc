#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "image/ImageDecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes& bytes, size_t at, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; i++) {
    bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void append(Bytes& bytes, const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

uint8_t checksum8(const Bytes& bytes, size_t from, size_t to) {
  return static_cast<uint8_t>(
      -std::accumulate(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(to), 0));
}

// A PE32 boot-service driver of one .reloc section holding one relocation and one padding entry.
constexpr size_t kPeHeader = 0x40;
constexpr size_t kPeOptionalHeader = kPeHeader + 24;
constexpr size_t kPeRelocationBlock = 0x200;
Bytes minimalPe32() {
  Bytes image(0x400, 0);
  put(image, 0, 0x5A4D, 2);  // MZ
  put(image, 0x3C, kPeHeader, 4);
  put(image, kPeHeader, 0x00004550, 4);  // PE\0\0
  put(image, kPeHeader + 4, 0x014C, 2);  // i386
  put(image, kPeHeader + 6, 1, 2);       // one section
  put(image, kPeHeader + 20, 0xE0, 2);   // optional header size
  put(image, kPeOptionalHeader, 0x10B, 2);
  put(image, kPeOptionalHeader + 16, 0x1000, 4);          // entry point
  put(image, kPeOptionalHeader + 56, 0x2000, 4);          // image size
  put(image, kPeOptionalHeader + 60, 0x200, 4);           // header size
  put(image, kPeOptionalHeader + 68, 11, 2);              // EFI boot-service driver
  put(image, kPeOptionalHeader + 92, 16, 4);              // data directories
  put(image, kPeOptionalHeader + 96 + 5 * 8, 0x1000, 4);  // base relocations: RVA, size
  put(image, kPeOptionalHeader + 96 + 5 * 8 + 4, 12, 4);
  size_t section = kPeOptionalHeader + 0xE0;
  std::copy_n(".reloc", 6, image.begin() + static_cast<ptrdiff_t>(section));
  put(image, section + 8, 12, 4);                   // virtual size
  put(image, section + 12, 0x1000, 4);              // RVA
  put(image, section + 16, 0x200, 4);               // raw size
  put(image, section + 20, kPeRelocationBlock, 4);  // raw offset
  put(image, kPeRelocationBlock, 0x1000, 4);
  put(image, kPeRelocationBlock + 4, 12, 4);
  put(image, kPeRelocationBlock + 8, 0x3004, 2);  // HIGHLOW at +4
  return image;
}

Bytes section(uint8_t type, const Bytes& body) {
  Bytes bytes(4);
  put(bytes, 0, static_cast<uint32_t>(4 + body.size()) | type << 24, 4);
  append(bytes, body);
  bytes.resize((bytes.size() + 3) / 4 * 4);
  return bytes;
}

// A PEIM with the dependency on BOARD_HOOK_PPI, the PE32 image and the UI name, as the
// build packs it: data checksum on, state bits cleared under erase polarity 1.
constexpr size_t kFileHeader = 24;
Bytes firmwareFile() {
  Bytes depex = {0x02, 0x34, 0x69, 0x4C, 0x54, 0x16, 0x16, 0xE5, 0x4A,
                 0x90, 0xD0, 0xB1, 0xDC, 0x38, 0x44, 0xBA, 0x27, 0x08};
  Bytes ui;
  for (char c : std::string("peiboard")) {
    append(ui, {static_cast<uint8_t>(c), 0});
  }
  append(ui, {0, 0});
  Bytes file = {0x67, 0x2E, 0xC9, 0x89, 0x57, 0x9C, 0x1A, 0x47, 0xA3, 0x15, 0xCC, 0xE1,
                0xF9, 0x38, 0xCD, 0x49, 0,    0,    0x06, 0x40, 0,    0,    0,    0};
  append(file, section(0x1B, depex));
  append(file, section(0x10, minimalPe32()));
  append(file, section(0x15, ui));
  put(file, 20, static_cast<uint32_t>(file.size()), 3);
  file[16] = checksum8(file, 0, kFileHeader);
  file[17] = checksum8(file, kFileHeader, file.size());
  file[23] = 0xF8;
  return file;
}

// An FFS2 volume of one 0x1000-byte block: the header, the file at 0x48, then erased.
// With a volume name, an extended header at 0x48 holds it and the file moves to 0x60.
constexpr size_t kVolumeFile = 0x48;
constexpr size_t kNamedVolumeFile = 0x60;
Bytes volume(bool named = false) {
  constexpr size_t kExtHeaderSize = 20;
  Bytes fv(named ? kNamedVolumeFile : kVolumeFile, 0);
  Bytes ffs2 = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
  std::copy(ffs2.begin(), ffs2.end(), fv.begin() + 16);
  put(fv, 32, 0x1000, 4);
  std::copy_n("_FVH", 4, fv.begin() + 40);
  put(fv, 44, 0xE3F, 4);  // erase polarity 1 among the capabilities
  put(fv, 48, kVolumeFile, 2);
  if (named) {
    put(fv, 52, kVolumeFile, 2);
    std::fill_n(fv.begin() + kVolumeFile, 16, 0x11);
    put(fv, kVolumeFile + 16, kExtHeaderSize, 4);
    std::fill(fv.begin() + kVolumeFile + kExtHeaderSize, fv.end(), 0xFF);
  }
  fv[55] = 2;
  put(fv, 56, 1, 4);
  put(fv, 60, 0x1000, 4);
  uint16_t sum = 0;
  for (size_t i = 0; i < kVolumeFile; i += 2) {
    sum = static_cast<uint16_t>(sum + fv[i] + (fv[i + 1] << 8));
  }
  put(fv, 50, static_cast<uint16_t>(-sum), 2);
  append(fv, firmwareFile());
  fv.resize(0x1000, 0xFF);
  return fv;
}

Bytes changed(Bytes bytes, const std::function<void(Bytes&)>& change) {
  change(bytes);
  return bytes;
}

void expectContains(const std::string& text, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    EXPECT_NE(text.find(part), std::string::npos) << "missing '" << part << "' in\n" << text;
  }
}

const std::vector<std::string> kPe32Lines = {"machine           i386 (0x014C)",
                                             "subsystem         EFI boot-service driver",
                                             "entry point       RVA 0x00001000",
                                             "image size        0x00002000",
                                             ".reloc    virtual size 0x0000000C  raw size 0x00000200",
                                             "base relocations  1",
                                             "import table      none"};
const std::vector<std::string> kFileLines = {"name              {89C92E67-9C57-471A-A315-CCE1F938CD49}",
                                             "type              PEIM (0x06)",
                                             "attributes        0x40 (checksum)",
                                             "state             0xF8 (header construction, header valid, data valid",
                                             "header checksum   0x",
                                             "section PEI_DEPEX (0x1B), 0x16 bytes",
                                             "  PUSH BOARD_HOOK_PPI\n",
                                             "  END\n",
                                             "section PE32 (0x10)",
                                             "section USER_INTERFACE (0x15), 0x16 bytes",
                                             "  \"peiboard\"\n"};
const std::vector<std::string> kVolumeLines = {
    "length            0x1000",     "signature         _FVH",
    "erase polarity    1",          "header checksum   0x",
    "block map         1 x 0x1000", "file system       EFI_FIRMWARE_FILE_SYSTEM2_GUID",
    "firmware file at 0x48",        "erased from 0x"};

struct GoodImage {
  const char* name;
  Bytes bytes;
  std::vector<std::vector<std::string>> lines;
};

// Each kind is recognized by content and described whole, without problems.
TEST(ImageDecoder, DescribesEachKindByContent) {
  const GoodImage cases[] = {
      {"PE32", minimalPe32(), {{"PE32 image, 0x400 bytes"}, kPe32Lines}},
      {"firmware file", firmwareFile(), {{"firmware file at 0x0"}, kFileLines, kPe32Lines}},
      {"volume", volume(), {{"firmware volume, 0x1000 bytes"}, kVolumeLines, kFileLines, kPe32Lines}},
      {"named volume",
       volume(true),
       {{"volume name       {11111111-1111-1111-1111-111111111111}", "firmware file at 0x60"}, kFileLines}},
  };
  for (const GoodImage& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ImageDescription description = sim::describeImage(c.bytes);
    for (const auto& lines : c.lines) {
      expectContains(description.text, lines);
    }
    EXPECT_TRUE(description.problems.empty()) << description.problems.front();
  }
}

struct BadImage {
  const char* name;
  Bytes bytes;
  const char* message;  // a part of the error
};

// Input that cannot be decoded is refused with what is wrong and where.
TEST(ImageDecoder, RefusesMalformedInputWithAClearError) {
  const size_t fileSection = kVolumeFile + kFileHeader;
  const BadImage cases[] = {
      {"empty", {}, "too short: 0 bytes"},
      {"not an image", Bytes(64, 'x'), "not a PE32 image (no MZ), a firmware volume (no _FVH at 0x28)"},
      {"bad volume signature", changed(volume(), [](Bytes& b) { b[40] = 'X'; }), "no _FVH"},
      {"truncated volume", changed(volume(), [](Bytes& b) { b.resize(0x100); }),
       "length 0x1000 runs past the end of the 0x100 bytes"},
      {"file past the volume", changed(volume(), [](Bytes& b) { put(b, kVolumeFile + 20, 0x2000, 3); }),
       "firmware file at 0x48: size 0x2000 runs past the end of the data at 0x1000"},
      {"section past the file", changed(volume(), [&](Bytes& b) { put(b, fileSection, 0x8000, 3); }),
       "section at 0x60: size 0x8000 runs past the end of the file"},
      {"section smaller than its header", changed(volume(), [&](Bytes& b) { put(b, fileSection, 2, 3); }),
       "size 0x2 is smaller than its header"},
      {"truncated file", changed(firmwareFile(), [](Bytes& b) { b.resize(40); }), "runs past the end"},
      {"unknown dependency opcode", changed(volume(), [&](Bytes& b) { b[fileSection + 4] = 0x42; }),
       "unknown opcode 0x42 at 0x64"},
      {"dependency without END", changed(volume(), [&](Bytes& b) { b[fileSection + 4 + 17] = 0x06; }),
       "ends without END"},
      {"bad PE signature", changed(minimalPe32(), [](Bytes& b) { b[kPeHeader] = 'X'; }), "bad PE signature at 0x40"},
      {"truncated PE", changed(minimalPe32(), [](Bytes& b) { b.resize(0x100); }), "run past the end of the data"},
      {"PE32+ image", changed(minimalPe32(), [](Bytes& b) { put(b, kPeOptionalHeader, 0x20B, 2); }),
       "magic 0x020B is not PE32's"},
      {"relocation block too long", changed(minimalPe32(), [](Bytes& b) { put(b, kPeRelocationBlock + 4, 64, 4); }),
       "size 0x40 does not fit the table"},
  };
  for (const BadImage& c : cases) {
    try {
      sim::describeImage(c.bytes);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const sim::ImageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
    }
  }
}

// A bad checksum, and what a PEI Foundation or a loader refuses, are reported, and the
// layout is still described.
TEST(ImageDecoder, ReportsWhatALoaderRefusesAndStillDecodes) {
  // The state byte of the volume's file (erase polarity 1: a state bit is set by
  // clearing it), and the PE32 image in the file's PE32 section.
  const size_t state = kVolumeFile + 23;
  const size_t pe = kVolumeFile + kFileHeader + 24 + 4;
  const size_t peSection = pe + kPeOptionalHeader + 0xE0;
  const BadImage cases[] = {
      {"file deleted", changed(volume(), [&](Bytes& b) { b[state] = 0xE8; }),
       "firmware file at 0x48: state deleted, not data valid"},
      {"file under construction", changed(volume(), [&](Bytes& b) { b[state] = 0xFE; }),
       "firmware file at 0x48: state header construction, not data valid"},
      {"file data not valid", changed(volume(), [&](Bytes& b) { b[state] = 0xFC; }),
       "firmware file at 0x48: state header valid, not data valid"},
      {"entry point past the image",
       changed(volume(), [&](Bytes& b) { put(b, pe + kPeOptionalHeader + 16, 0x2000, 4); }),
       "PE32 image at 0x7C: entry point RVA 0x00002000 lies outside the image (0x2000 bytes)"},
      {"entry point in no section",
       changed(volume(), [&](Bytes& b) { put(b, pe + kPeOptionalHeader + 16, 0x1800, 4); }),
       "entry point RVA 0x00001800 lies outside the image (0x2000 bytes, in no section)"},
      {"section data past the file", changed(volume(), [&](Bytes& b) { put(b, peSection + 16, 0x400, 4); }),
       "PE32 image at 0x7C: section .reloc: raw data 0x200..0x600 runs past the end of the file at 0x400"},
      {"volume header", changed(volume(), [](Bytes& b) { b[50] ^= 1; }), "firmware volume: header checksum invalid"},
      {"file header", changed(volume(), [](Bytes& b) { b[kVolumeFile + 16] ^= 1; }),
       "firmware file at 0x48: header checksum invalid"},
      {"file data", changed(volume(), [](Bytes& b) { b[kVolumeFile + 0x300] ^= 1; }),
       "firmware file at 0x48: data checksum invalid"},
      {"block map", changed(volume(), [](Bytes& b) { put(b, 56, 2, 4); }), "the block map covers 0x2000 bytes"},
  };
  for (const BadImage& c : cases) {
    sim::ImageDescription description = sim::describeImage(c.bytes);
    auto reported = [&](const std::string& problem) { return problem.find(c.message) != std::string::npos; };
    EXPECT_TRUE(std::any_of(description.problems.begin(), description.problems.end(), reported)) << c.name;
    expectContains(description.text, {"PUSH BOARD_HOOK_PPI", "base relocations  1"});
  }
}

// Any truncation or any byte erased in the headers ends in a description or an
// ImageError, never in a read outside the input.
TEST(ImageDecoder, SurvivesEveryTruncationAndErasedByte) {
  const Bytes fv = volume();
  auto decode = [](const Bytes& bytes) {
    try {
      sim::describeImage(bytes);
    } catch (const sim::ImageError&) {
    }
  };
  for (size_t length = 0; length < fv.size(); length++) {
    decode(Bytes(fv.begin(), fv.begin() + static_cast<ptrdiff_t>(length)));
  }
  for (size_t at = 0; at < kVolumeFile + kFileHeader + 0x400; at++) {
    decode(changed(fv, [&](Bytes& b) { b[at] = 0xFF; }));
  }
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The files the peim build packs decode whole, once that build has run.
TEST(ImageDecoder, DescribesTheBuiltImages) {
  struct Built {
    const char* file;
    std::vector<std::string> lines;
  };
  const Built built[] = {
      {"peiboard.efi", {"i386 (0x014C)", "EFI boot-service driver", ".reloc", "import table      none"}},
      {"peiboard.ffs", {"PEIM (0x06)", "PUSH BOARD_HOOK_PPI", "\"peiboard\"", "import table      none"}},
      {"peiboard.fv", {"EFI_FIRMWARE_FILE_SYSTEM2_GUID", "{89C92E67-9C57-471A-A315-CCE1F938CD49}", "\"peiboard\""}},
  };
  for (const Built& b : built) {
    std::string path = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/" + b.file;
    if (!std::filesystem::exists(path)) {
      GTEST_SKIP() << path << " is missing: the peim build has not run";
    }
    sim::ImageDescription description = sim::describeImage(readFile(path));
    expectContains(description.text, b.lines);
    EXPECT_TRUE(description.problems.empty()) << b.file << ": " << description.problems.front();
  }
}

std::string writeFile(const std::string& name, const Bytes& bytes) {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("peiboard-test-" + name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

// `peiboard image`: 0 for a sound image, 2 for a bad checksum or an undecodable file.
TEST(ImageDecoderCommand, ExitStatus) {
  auto status = [](const std::string& path) {
    return WEXITSTATUS(std::system((std::string(PEIBOARD_TOOL) + " image " + path + " > /dev/null 2>&1").c_str()));
  };
  EXPECT_EQ(status(writeFile("good.fv", volume())), 0);
  EXPECT_EQ(status(writeFile("checksum.fv", changed(volume(), [](Bytes& b) { b[50] ^= 1; }))), 2);
  EXPECT_EQ(status(writeFile("short.fv", changed(volume(), [](Bytes& b) { b.resize(0x100); }))), 2);
  EXPECT_EQ(status("/nonexistent.fv"), 2);
}

}  // namespace
