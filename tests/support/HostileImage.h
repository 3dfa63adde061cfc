// Copies of the shipped image, broken on purpose or changed as a miscompile would
// change them, for the tests of what the bench does with an image it must refuse or
// confine, and of what the differential finds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench_test {

// The peim build's image and its link map (tests skip when that build has not run).
const std::string& shippedImagePath();
const std::string& shippedMapPath();
std::vector<uint8_t> shippedImageBytes();

// The bytes written as NAME/peiboard.efi in a scratch folder, the shipped map beside
// them unless `withMap` is false; returns the image's path.
std::string writeImage(const std::string& name, const std::vector<uint8_t>& bytes, bool withMap = true);

// ---- Header-field patches: each changes one field of the PE32 headers in place ----
// Offsets of the PE/COFF format, not the decoder's.
void setMachine(std::vector<uint8_t>& image, uint16_t machine);
void setSubsystem(std::vector<uint8_t>& image, uint16_t subsystem);
void setEntryPoint(std::vector<uint8_t>& image, uint32_t rva);
void setSizeOfImage(std::vector<uint8_t>& image, uint32_t size);
// Section `index` of the section table moved to another RVA.
void setSectionAddress(std::vector<uint8_t>& image, unsigned index, uint32_t rva);
// The base relocation directory zeroed, as a linker's /fixed leaves it.
void removeRelocations(std::vector<uint8_t>& image);
// The directory kept, its table cut to one block header that relocates nothing.
void emptyRelocations(std::vector<uint8_t>& image);
// The RVA of section `index`, as the section table gives it.
uint32_t sectionAddress(const std::vector<uint8_t>& image, unsigned index);
// The file offset of an RVA, through the section whose raw data holds it.
size_t fileOffsetOf(const std::vector<uint8_t>& image, uint32_t rva);

// ---- Code of one's own, entered first ----
// A copy of `image` with one more executable section, at the end of the image, whose
// first byte is the entry point: `code`, then a JMP on to the image's own entry, so
// that `code` runs first and, if it falls through, the boot goes on as it would.
std::vector<uint8_t> withCodeEnteredFirst(const std::vector<uint8_t>& image, const std::vector<uint8_t>& code);

// Code that jumps into the middle of its own MOV EAX, imm32, whose immediate holds
// `hidden` (up to four bytes, NOP-padded), after `before`: the scan decodes a MOV, the
// jump lands on `hidden`.
std::vector<uint8_t> hiddenInImmediate(const std::vector<uint8_t>& before, const std::vector<uint8_t>& hidden);

// ---- Miscompiles ----
// A copy of the image in `directory`, with its link map beside it, in which the byte at
// `symbol` + `offset` (the symbol as the bench names it: "PreMemoryInit.cpp:WriteRtc")
// is `value`; the image must hold `expected` there. Returns the copy's path; throws
// std::runtime_error when the symbol or the byte is not as expected.
std::string patchImageByte(const std::string& imagePath, const std::string& symbol, uint32_t offset, uint8_t expected,
                           uint8_t value, const std::string& directory);

}  // namespace bench_test
