#include "support/HostileImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace bench_test {

// --- Code of one's own, entered first -------------------------------------------------

namespace {

// The PE32 header fields the patch changes, by offset: from the COFF header (after the
// "PE\0\0" signature) and from the optional header that follows it.
constexpr size_t kPeOffsetField = 0x3C;
constexpr size_t kNumberOfSections = 4 + 2;
constexpr size_t kSizeOfOptionalHeader = 4 + 16;
constexpr size_t kOptionalHeader = 4 + 20;
constexpr size_t kEntryPoint = kOptionalHeader + 16;
constexpr size_t kSectionAlignment = kOptionalHeader + 32;
constexpr size_t kFileAlignment = kOptionalHeader + 36;
constexpr size_t kSizeOfImage = kOptionalHeader + 56;
constexpr size_t kSizeOfHeaders = kOptionalHeader + 60;
constexpr size_t kSectionHeaderSize = 40;
constexpr uint32_t kCodeExecuteRead = 0x60000020;  // IMAGE_SCN_CNT_CODE | MEM_EXECUTE | MEM_READ
constexpr uint8_t kJmpRel32 = 0xE9;

uint32_t read32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}
uint16_t read16(const std::vector<uint8_t>& bytes, size_t at) {
  uint16_t value;
  std::memcpy(&value, bytes.data() + at, 2);
  return value;
}
void write32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
void write16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, 2); }
uint32_t alignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

std::vector<uint8_t> withCodeEnteredFirst(const std::vector<uint8_t>& image, const std::vector<uint8_t>& code) {
  std::vector<uint8_t> bytes = image;
  size_t pe = read32(bytes, kPeOffsetField);
  uint16_t sections = read16(bytes, pe + kNumberOfSections);
  size_t table = pe + kOptionalHeader + read16(bytes, pe + kSizeOfOptionalHeader);
  size_t header = table + sections * kSectionHeaderSize;
  EXPECT_LE(header + kSectionHeaderSize, read32(bytes, pe + kSizeOfHeaders)) << "no room for a section header";
  uint32_t entry = read32(bytes, pe + kEntryPoint);
  uint32_t rva = read32(bytes, pe + kSizeOfImage);  // a multiple of the section alignment
  uint32_t fileAlignment = read32(bytes, pe + kFileAlignment);

  std::vector<uint8_t> section = code;
  uint32_t jumpEnd = rva + static_cast<uint32_t>(section.size()) + 5;
  uint32_t displacement = entry - jumpEnd;
  section.push_back(kJmpRel32);
  section.resize(section.size() + 4);
  std::memcpy(section.data() + section.size() - 4, &displacement, 4);

  auto rawOffset = alignUp(static_cast<uint32_t>(bytes.size()), fileAlignment);
  auto rawSize = alignUp(static_cast<uint32_t>(section.size()), fileAlignment);
  bytes.resize(rawOffset);
  bytes.insert(bytes.end(), section.begin(), section.end());
  bytes.resize(rawOffset + rawSize);

  std::memset(bytes.data() + header, 0, kSectionHeaderSize);
  std::memcpy(bytes.data() + header, ".hostile", 8);
  write32(bytes, header + 8, static_cast<uint32_t>(section.size()));  // VirtualSize
  write32(bytes, header + 12, rva);                                   // VirtualAddress
  write32(bytes, header + 16, rawSize);                               // SizeOfRawData
  write32(bytes, header + 20, rawOffset);                             // PointerToRawData
  write32(bytes, header + 36, kCodeExecuteRead);                      // Characteristics
  write16(bytes, pe + kNumberOfSections, static_cast<uint16_t>(sections + 1));
  write32(bytes, pe + kEntryPoint, rva);
  write32(bytes, pe + kSizeOfImage, rva + alignUp(rawSize, read32(bytes, pe + kSectionAlignment)));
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

std::string writeImage(const std::string& name, const std::vector<uint8_t>& bytes, const std::string& mapPath) {
  std::string folder = ::testing::TempDir() + "/" + name;
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/peiboard.efi", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::filesystem::copy_file(mapPath, folder + "/peiboard.map", std::filesystem::copy_options::overwrite_existing);
  return folder + "/peiboard.efi";
}

// --- End of code of one's own ---------------------------------------------------------

}  // namespace bench_test
