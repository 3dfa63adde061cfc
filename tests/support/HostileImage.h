// Hostile copies of the shipped image, made by patching its bytes, for the tests of
// what the emulated run lets an image do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench_test {

// --- Code of one's own, entered first -------------------------------------------------

// A copy of `image` with one more executable section, at the end of the image, whose
// first byte is the entry point: `code`, then a JMP on to the image's own entry, so
// that `code` runs first and, if it falls through, the boot goes on as it would.
std::vector<uint8_t> withCodeEnteredFirst(const std::vector<uint8_t>& image, const std::vector<uint8_t>& code);

// Code that jumps into the middle of its own MOV EAX, imm32, whose immediate holds
// `hidden` (up to four bytes, NOP-padded), after `before`: the scan decodes a MOV, the
// jump lands on `hidden`.
std::vector<uint8_t> hiddenInImmediate(const std::vector<uint8_t>& before, const std::vector<uint8_t>& hidden);

// Writes `bytes` as NAME/peiboard.efi in the test's temporary folder, with the link map
// `mapPath` beside it; returns the image's path.
std::string writeImage(const std::string& name, const std::vector<uint8_t>& bytes, const std::string& mapPath);

// --- End of code of one's own ---------------------------------------------------------

}  // namespace bench_test
