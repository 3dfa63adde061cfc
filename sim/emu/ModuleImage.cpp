#include "emu/ModuleImage.h"

#include <openssl/sha.h>

#include <filesystem>

#include "base/InputFile.h"
#include "base/Text.h"
#include "emu/Symbols.h"
#include "image/ImageError.h"

namespace sim {

namespace {

// An image runs in the 1 MiB below the emulator's stack; a file may add debug data
// after the sections, but nothing near this size is an image.
constexpr uintmax_t kLargestImageFile = 64 << 20;

std::string mapPathOf(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  return (dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path : path.substr(0, dot)) +
         ".map";
}

}  // namespace

ModuleImage readModuleImage(const std::string& path) {
  std::string content = readInputFile(path, kLargestImageFile);
  ModuleImage image{path, {content.begin(), content.end()}, mapPathOf(path), std::nullopt, {}};
  std::error_code absent;
  if (std::filesystem::symlink_status(image.mapPath, absent).type() != std::filesystem::file_type::not_found) {
    image.linkMap = readLinkMapFile(image.mapPath);
    parseLinkMap(*image.linkMap, image.mapPath, 0);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(image.bytes.data(), image.bytes.size(), digest);
  for (unsigned char byte : digest) {
    image.sha256 += hexDigits(byte, 2, HexCase::Lower);
  }
  return image;
}

}  // namespace sim
