// Input that cannot be decoded: too short, a bad signature, a size running past the end,
// an unknown dependency opcode. The message gives the offset in the input.
#pragma once

#include <stdexcept>

namespace sim {

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sim
