#include "support/HostileImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "base/Text.h"
#include "emu/ModuleImage.h"
#include "emu/Symbols.h"

namespace bench_test {

const std::string& shippedImagePath() {
  static const std::string path = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.efi";
  return path;
}

const std::string& shippedMapPath() {
  static const std::string path = std::string(PEIBOARD_PEIM_IMAGE_DIR) + "/peiboard.map";
  return path;
}

std::vector<uint8_t> shippedImageBytes() {
  std::ifstream in(shippedImagePath(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string writeImage(const std::string& name, const std::vector<uint8_t>& bytes, bool withMap) {
  std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / ("hostile-" + name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::string image = (folder / "peiboard.efi").string();
  std::ofstream(image, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (withMap) {
    std::filesystem::copy_file(shippedMapPath(), folder / "peiboard.map");
  }
  return image;
}

// ---- Header-field patches ----

namespace {

// The PE/COFF layout: e_lfanew at 0x3C names the "PE\0\0" signature, the 20-byte COFF
// header follows it, then the optional header (PE32), then the section table.
constexpr size_t kLfanew = 0x3C;
constexpr size_t kCoffMachine = 4;                // from the signature
constexpr size_t kCoffNumberOfSections = 6;       // from the signature
constexpr size_t kCoffSizeOfOptionalHeader = 20;  // from the signature
constexpr size_t kOptionalHeader = 24;            // from the signature
constexpr size_t kAddressOfEntryPoint = 16;
constexpr size_t kSizeOfImage = 56;
constexpr size_t kSectionAlignment = 32;
constexpr size_t kFileAlignment = 36;
constexpr size_t kSizeOfHeaders = 60;
constexpr size_t kSubsystem = 68;
constexpr size_t kBaseRelocationDirectory = 96 + 5 * 8;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSectionVirtualAddress = 12;
constexpr size_t kSectionRawSize = 16;
constexpr size_t kSectionRawOffset = 20;
constexpr size_t kSectionCharacteristics = 36;
constexpr uint32_t kCodeExecuteRead = 0x60000020;  // IMAGE_SCN_CNT_CODE | MEM_EXECUTE | MEM_READ
constexpr uint8_t kJmpRel32 = 0xE9;

template <typename T>
T read(const std::vector<uint8_t>& image, size_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

template <typename T>
void write(std::vector<uint8_t>& image, size_t offset, T value) {
  std::memcpy(image.data() + offset, &value, sizeof value);
}

size_t signature(const std::vector<uint8_t>& image) { return read<uint32_t>(image, kLfanew); }
size_t optionalHeader(const std::vector<uint8_t>& image) { return signature(image) + kOptionalHeader; }
size_t sectionHeader(const std::vector<uint8_t>& image, unsigned index) {
  return optionalHeader(image) + read<uint16_t>(image, signature(image) + kCoffSizeOfOptionalHeader) +
         index * kSectionHeaderSize;
}
uint32_t alignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

size_t fileOffsetOf(const std::vector<uint8_t>& image, uint32_t rva) {
  unsigned sections = read<uint16_t>(image, signature(image) + kCoffNumberOfSections);
  for (unsigned index = 0; index < sections; index++) {
    size_t header = sectionHeader(image, index);
    uint32_t address = read<uint32_t>(image, header + kSectionVirtualAddress);
    uint32_t rawSize = read<uint32_t>(image, header + kSectionRawSize);
    if (rva >= address && rva - address < rawSize) {
      return read<uint32_t>(image, header + kSectionRawOffset) + (rva - address);
    }
  }
  ADD_FAILURE() << "RVA " << rva << " lies in no section's raw data";
  return 0;
}

void setMachine(std::vector<uint8_t>& image, uint16_t machine) {
  write(image, signature(image) + kCoffMachine, machine);
}

void setSubsystem(std::vector<uint8_t>& image, uint16_t subsystem) {
  write(image, optionalHeader(image) + kSubsystem, subsystem);
}

void setEntryPoint(std::vector<uint8_t>& image, uint32_t rva) {
  write(image, optionalHeader(image) + kAddressOfEntryPoint, rva);
}

void setSizeOfImage(std::vector<uint8_t>& image, uint32_t size) {
  write(image, optionalHeader(image) + kSizeOfImage, size);
}

void setSectionAddress(std::vector<uint8_t>& image, unsigned index, uint32_t rva) {
  write(image, sectionHeader(image, index) + kSectionVirtualAddress, rva);
}

uint32_t sectionAddress(const std::vector<uint8_t>& image, unsigned index) {
  return read<uint32_t>(image, sectionHeader(image, index) + kSectionVirtualAddress);
}

void removeRelocations(std::vector<uint8_t>& image) {
  write<uint64_t>(image, optionalHeader(image) + kBaseRelocationDirectory, 0);
}

void emptyRelocations(std::vector<uint8_t>& image) {
  constexpr uint32_t kBlockHeaderSize = 8;  // page RVA, block size
  size_t directory = optionalHeader(image) + kBaseRelocationDirectory;
  write(image, fileOffsetOf(image, read<uint32_t>(image, directory)) + 4, kBlockHeaderSize);
  write(image, directory + 4, kBlockHeaderSize);
}

// ---- Code of one's own, entered first ----

std::vector<uint8_t> withCodeEnteredFirst(const std::vector<uint8_t>& image, const std::vector<uint8_t>& code) {
  std::vector<uint8_t> bytes = image;
  size_t optional = optionalHeader(bytes);
  auto sections = read<uint16_t>(bytes, signature(bytes) + kCoffNumberOfSections);
  size_t header = sectionHeader(bytes, sections);
  EXPECT_LE(header + kSectionHeaderSize, read<uint32_t>(bytes, optional + kSizeOfHeaders))
      << "no room for a section header";
  auto entry = read<uint32_t>(bytes, optional + kAddressOfEntryPoint);
  auto rva = read<uint32_t>(bytes, optional + kSizeOfImage);  // a multiple of the section alignment
  auto fileAlignment = read<uint32_t>(bytes, optional + kFileAlignment);

  std::vector<uint8_t> section = code;
  uint32_t jumpEnd = rva + static_cast<uint32_t>(section.size()) + 5;
  uint32_t displacement = entry - jumpEnd;
  section.push_back(kJmpRel32);
  section.resize(section.size() + 4);
  std::memcpy(section.data() + section.size() - 4, &displacement, 4);

  uint32_t rawOffset = alignUp(static_cast<uint32_t>(bytes.size()), fileAlignment);
  uint32_t rawSize = alignUp(static_cast<uint32_t>(section.size()), fileAlignment);
  bytes.resize(rawOffset);
  bytes.insert(bytes.end(), section.begin(), section.end());
  bytes.resize(rawOffset + rawSize);

  std::memset(bytes.data() + header, 0, kSectionHeaderSize);
  std::memcpy(bytes.data() + header, ".hostile", 8);
  write(bytes, header + 8, static_cast<uint32_t>(section.size()));  // VirtualSize
  write(bytes, header + kSectionVirtualAddress, rva);
  write(bytes, header + kSectionRawSize, rawSize);
  write(bytes, header + kSectionRawOffset, rawOffset);
  write(bytes, header + kSectionCharacteristics, kCodeExecuteRead);
  write(bytes, signature(bytes) + kCoffNumberOfSections, static_cast<uint16_t>(sections + 1));
  write(bytes, optional + kAddressOfEntryPoint, rva);
  write(bytes, optional + kSizeOfImage, rva + alignUp(rawSize, read<uint32_t>(bytes, optional + kSectionAlignment)));
  return bytes;
}

std::vector<uint8_t> hiddenInImmediate(const std::vector<uint8_t>& before, const std::vector<uint8_t>& hidden) {
  EXPECT_LE(hidden.size(), 4u);
  std::vector<uint8_t> code = before;
  // jmp +1 (over the MOV's opcode), mov eax, imm32 (the immediate: `hidden`)
  code.insert(code.end(), {0xEB, 0x01, 0xB8});
  code.insert(code.end(), hidden.begin(), hidden.end());
  code.resize(code.size() + 4 - hidden.size(), 0x90);
  return code;
}

// ---- Miscompiles ----

std::string patchImageByte(const std::string& imagePath, const std::string& symbol, uint32_t offset, uint8_t expected,
                           uint8_t value, const std::string& directory) {
  sim::ModuleImage image = sim::readModuleImage(imagePath);
  // Loaded at 0, the map's addresses are RVAs.
  std::optional<uint32_t> start = sim::readLinkMap(image.mapPath, 0).symbols.address(symbol);
  if (!start) {
    throw std::runtime_error("no symbol " + symbol + " in " + image.mapPath);
  }
  uint32_t rva = *start + offset;
  size_t at = fileOffsetOf(image.bytes, rva);
  if (at == 0 || image.bytes.at(at) != expected) {
    throw std::runtime_error(symbol + "+" + sim::hex(offset) + " (RVA " + sim::hex(rva) + ") does not hold " +
                             sim::hex(expected, 2) + " in the file");
  }
  image.bytes[at] = value;
  std::filesystem::create_directories(directory);
  std::filesystem::path copy = std::filesystem::path(directory) / std::filesystem::path(imagePath).filename();
  std::ofstream(copy, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
  std::filesystem::path map = copy;
  std::filesystem::copy_file(image.mapPath, map.replace_extension(".map"),
                             std::filesystem::copy_options::overwrite_existing);
  return copy.string();
}

}  // namespace bench_test
