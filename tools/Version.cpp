#include "Version.h"

#include <openssl/evp.h>

#include "Library.h"
#include "base/InputFile.h"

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
  // An installed program names the image installed with it, never the build tree's,
  // which may have been rebuilt or removed since.
  bool installed = installedDataFolder().has_value();
  std::string image = moduleImageFile();
  try {
    text += "module image " + image + "\n  sha256 " + sha256Hex(sim::readInputFile(image, kLargestImage));
  } catch (const sim::InputFileError& error) {
    text += installed ? "module image not installed (" + std::string(error.what()) +
                            "; make install installs it with the program)"
                      : "module image not built (" + std::string(error.what()) + "; make peim builds it)";
  }
  return text;
}

}  // namespace peiboard
