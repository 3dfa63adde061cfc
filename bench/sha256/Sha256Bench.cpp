// The module's SHA-256 against OpenSSL's, in one process, over the firmware image the
// default board boots from (0x22F000 bytes).
//
//   sha256_bench time PAIRS   interleaved timed pairs; prints one JSON object
//   sha256_bench hash NAME    one hash by NAME (image, host, openssl), the only code
//                             counted when run under callgrind --collect-atstart=no
//
// "image" is the module's Sha256.cpp as the image compiles it (clang; CMakeLists.txt and
// coff-to-elf.py), "host" the same file as the bench's g++ build compiles it. OpenSSL
// runs whatever code libcrypto chose at load time from OPENSSL_ia32cap; the program
// prints the capability vector libcrypto reports, and every digest is OpenSSL's.

#include <openssl/crypto.h>
#include <time.h>
#include <valgrind/callgrind.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "Sha256.h"
#include "board/Board.h"
#include "context/Memory.h"
#include "devices/Flash.h"

// The image's build of Sha256.cpp, its entry points renamed by coff-to-elf.py.
extern "C" {
bool ImageSha256Begin(SHA256_CONTEXT* Context);
bool ImageSha256Feed(SHA256_CONTEXT* Context, const void* Data, uint32_t Length);
bool ImageSha256End(SHA256_CONTEXT* Context, uint8_t* Digest);
}

namespace {

using Digest = std::array<uint8_t, 32>;
using Image = std::span<const uint8_t>;

struct Implementation {
  const char* name;
  Digest (*hash)(Image);
};

template <bool (*Begin)(SHA256_CONTEXT*), bool (*Feed)(SHA256_CONTEXT*, const void*, uint32_t),
          bool (*End)(SHA256_CONTEXT*, uint8_t*)>
Digest moduleHash(Image image) {
  SHA256_CONTEXT context;
  Digest digest{};
  if (!Begin(&context) || !Feed(&context, image.data(), static_cast<uint32_t>(image.size())) ||
      !End(&context, digest.data())) {
    std::fprintf(stderr, "sha256_bench: the module refused a valid context\n");
    std::exit(1);
  }
  return digest;
}

const Implementation kImage = {"image", moduleHash<ImageSha256Begin, ImageSha256Feed, ImageSha256End>};
const Implementation kHost = {"host", moduleHash<Sha256Begin, Sha256Feed, Sha256End>};
const Implementation kOpenSsl = {"openssl", sim::sha256};
const Implementation* const kImplementations[] = {&kImage, &kHost, &kOpenSsl};

// The firmware image region of the default board's generated flash.
std::vector<uint8_t> firmwareImage() {
  std::span<const uint8_t> image = sim::generatedImage(sim::FlashBoard{}.seed);
  return {image.begin(), image.end()};
}

// Hashes once and stops the program on a wrong digest.
void hashChecked(const Implementation& implementation, Image image, const Digest& expected) {
  if (implementation.hash(image) != expected) {
    std::fprintf(stderr, "sha256_bench: %s computed a wrong digest\n", implementation.name);
    std::exit(1);
  }
}

// Thread CPU time: a run that the scheduler interrupts is not charged for the pause.
double secondsOf(const Implementation& implementation, Image image, const Digest& expected) {
  timespec start, end;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  hashChecked(implementation, image, expected);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
}

// One more member of the JSON object being printed.
void printList(const char* key, const std::vector<double>& values) {
  std::printf(", \"%s\": [", key);
  for (size_t i = 0; i < values.size(); i++) {
    std::printf("%s%.9f", i ? ", " : "", values[i]);
  }
  std::printf("]");
}

// One module build's pairs: its time and OpenSSL's beside it.
struct Series {
  const Implementation& module;
  std::vector<double> moduleSeconds, openSslSeconds;
};

// Each pair times a module build and OpenSSL back to back, the order swapping from pair
// to pair so that neither always runs on a cache the other warmed.
int timePairs(Image image, const Digest& expected, int pairs) {
  Series series[] = {{kImage, {}, {}}, {kHost, {}, {}}};
  for (int pair = 0; pair < pairs; pair++) {
    for (Series& builds : series) {
      bool openSslFirst = pair % 2 == 1;
      if (openSslFirst) {
        builds.openSslSeconds.push_back(secondsOf(kOpenSsl, image, expected));
      }
      builds.moduleSeconds.push_back(secondsOf(builds.module, image, expected));
      if (!openSslFirst) {
        builds.openSslSeconds.push_back(secondsOf(kOpenSsl, image, expected));
      }
    }
  }
  std::printf("{\"bytes\": %zu, \"openssl_cpu\": \"%s\"", image.size(), OPENSSL_info(OPENSSL_INFO_CPU_SETTINGS));
  for (const Series& builds : series) {
    printList(builds.module.name, builds.moduleSeconds);
    printList((std::string("openssl_beside_") + builds.module.name).c_str(), builds.openSslSeconds);
  }
  std::printf("}\n");
  return 0;
}

int hashOnce(Image image, const Digest& expected, const std::string& name) {
  for (const Implementation* implementation : kImplementations) {
    if (name == implementation->name) {
      CALLGRIND_TOGGLE_COLLECT;
      hashChecked(*implementation, image, expected);
      CALLGRIND_TOGGLE_COLLECT;
      return 0;
    }
  }
  std::fprintf(stderr, "sha256_bench: no implementation named %s\n", name.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "time" && mode != "hash") {
    std::fprintf(stderr, "usage: sha256_bench time PAIRS | hash image|host|openssl\n");
    return 2;
  }
  std::vector<uint8_t> image = firmwareImage();
  Digest expected = sim::sha256(image);
  if (mode == "hash") {
    return hashOnce(image, expected, argv[2]);
  }
  return timePairs(image, expected, std::atoi(argv[2]));
}
