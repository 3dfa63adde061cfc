#include "Version.h"

#include <openssl/evp.h>

#include "InputFile.h"

namespace peiboard {

namespace {

// peiboard.efi is a few tens of KiB.
constexpr uintmax_t kLargestImage = 16 << 20;

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string text;
  char pair[3];
  for (unsigned int i = 0; i < size; i++) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    text += pair;
  }
  return text;
}

}  // namespace

std::string versionText() {
  std::string text = "peiboard " PEIBOARD_VERSION "\n";
  try {
    text += "module image " PEIBOARD_IMAGE_FILE "\n  sha256 " +
            sha256Hex(sim::readInputFile(PEIBOARD_IMAGE_FILE, kLargestImage));
  } catch (const sim::InputFileError& error) {
    text += "module image not built (" + std::string(error.what()) + "; make peim builds it)";
  }
  return text;
}

}  // namespace peiboard
