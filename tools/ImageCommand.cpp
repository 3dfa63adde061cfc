#include "ImageCommand.h"

#include <cstdint>
#include <iostream>
#include <vector>

#include "ExitStatus.h"
#include "Outputs.h"
#include "base/InputFile.h"
#include "image/ImageDecoder.h"

namespace peiboard {

CLI::App* addImageCommand(CLI::App& app, std::string& file) {
  CLI::App* command = app.add_subcommand("image", "describe a PE32 image, firmware file or firmware volume");
  command->add_option("file", file, "peiboard.efi, peiboard.ffs or peiboard.fv (told apart by content)")->required();
  return command;
}

int runImageCommand(const std::string& file) {
  // A firmware volume of a whole flash part is a few MiB.
  constexpr uintmax_t kLargestImage = 256 << 20;
  std::string content = sim::readInputFile(file, kLargestImage);
  refuseOutputsOverInputs({}, {{"the file described", file}});
  std::vector<uint8_t> bytes(content.begin(), content.end());
  sim::ImageDescription description = sim::describeImage(bytes);
  std::cout << description.text;
  for (const std::string& problem : description.problems) {
    std::cerr << "peiboard: " << file << ": " << problem << '\n';
  }
  return description.problems.empty() ? 0 : kBadInput;
}

}  // namespace peiboard
