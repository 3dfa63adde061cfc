// Copies of the shipped image, changed as a miscompile or a hostile image would be, for
// the tests of the emulated run and the differential.
#pragma once

#include <cstdint>
#include <string>

namespace bench_test {

// A copy of the image in `directory`, with its link map beside it, in which the byte at
// `symbol` + `offset` (the symbol as the bench names it: "PreMemoryInit.cpp:WriteRtc")
// is `value`; the image must hold `expected` there. Returns the copy's path; throws
// std::runtime_error when the symbol or the byte is not as expected.
std::string patchImageByte(const std::string& imagePath, const std::string& symbol, uint32_t offset, uint8_t expected,
                           uint8_t value, const std::string& directory);

}  // namespace bench_test
