/*
 * Describes the flash a boot starts from, either by the settings of generated content or by an
 * image file. The file key resolves its path, checks the size, reads the bytes and only then
 * stores them with the path, so a refused file leaves the earlier image and path in place.
 */
#include "board/KeyRules.h"

#include <filesystem>

#include "base/InputFile.h"

namespace sim {

std::vector<KeyRule> flashKeys() {
  return {
      {"flash.digest", "good, bad or missing: the digest record behind the marker",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.flash.digest = choice<FlashBoard::Digest>(n, o,
                                                     {{"good", FlashBoard::Digest::Good},
                                                      {"bad", FlashBoard::Digest::Bad},
                                                      {"missing", FlashBoard::Digest::Missing}});
       }},
      {"flash.marker_offset", "where the marker begins, from 0xFFFE0058 (0..0x3FF)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The last offset allowed puts the start of the marker at 0xFFFE0058 + 0x3FF =
         // 0xFFFE0457.
         b.flash.markerOffset = static_cast<uint32_t>(integer(n, o, 0x3FF));
       }},
      {"flash.seed", "the seed of the generated flash content",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.flash.seed = integerOf<uint32_t>(n, o); }},
      {"flash.file", "a 3 MiB flash image to boot from instead of the generated one",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         std::filesystem::path path = text(n, o);
         if (path.is_relative()) {
           path = o.folder / path;
         }
         // The size is known before anything is read: a device such as /dev/zero
         // never ends.
         constexpr uintmax_t kFlashBytes = 0x300000;
         try {
           if (uintmax_t size = requireReadableFile(path.string()); size != kFlashBytes) {
             o.fail(path.string() + " holds " + std::to_string(size) + " bytes, not the 3 MiB of the flash");
           }
           std::string content = readInputFile(path.string(), kFlashBytes);
           // Held through a shared pointer, so copies of the Board share these 3 MiB instead of
           // duplicating them.
           b.flash.image = std::make_shared<std::vector<uint8_t>>(content.begin(), content.end());
           b.flash.file = path.string();
         } catch (const InputFileError& error) {
           // Turns the file error into a BoardError, so the message also names the key and where
           // it was set.
           o.fail(error.what());
         }
       }},
  };
}

}  // namespace sim
