#include "emu/ModuleImage.h"

#include <openssl/sha.h>

#include <fstream>
#include <iterator>

#include "base/Text.h"
#include "image/ImageError.h"

namespace sim {

ModuleImage readModuleImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ImageError("cannot read the image " + path);
  }
  ModuleImage image{path, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, {}, {}};
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  image.mapPath =
      (dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path : path.substr(0, dot)) + ".map";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(image.bytes.data(), image.bytes.size(), digest);
  for (unsigned char byte : digest) {
    image.sha256 += hexDigits(byte, 2, HexCase::Lower);
  }
  return image;
}

}  // namespace sim
