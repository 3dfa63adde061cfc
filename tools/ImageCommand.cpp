/*
 * Describes an image file on standard output and guards the reading of the image an --image option
 * names. A sim::ImageError becomes a CommandError naming the file. Problems in an image that still
 * decodes are printed after its description and change only the exit status.
 */
#include "ImageCommand.h"

#include <cstdint>
#include <iostream>
#include <vector>

#include "ExitStatus.h"
#include "Outputs.h"
#include "base/InputFile.h"
#include "image/ImageDecoder.h"
#include "image/ImageError.h"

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
  // Standard output is checked even with no outputs listed, so a description redirected onto the
  // image itself is refused before anything is printed.
  refuseOutputsOverInputs({}, {{"the file described", file}});
  std::vector<uint8_t> bytes(content.begin(), content.end());
  sim::ImageDescription description;
  try {
    description = sim::describeImage(bytes);
  } catch (const sim::ImageError& error) {
    throw CommandError(file + ": " + error.what());
  }
  std::cout << description.text;
  for (const std::string& problem : description.problems) {
    std::cerr << "peiboard: " << file << ": " << problem << '\n';
  }
  return description.problems.empty() ? 0 : kBadInput;
}

// Only these two exception types are translated; whatever else the work throws passes through
// unchanged. The file name is added for ImageError alone, or an InputFileError would name it
// twice.
void onImageOption(const std::string& file, const std::function<void()>& work) {
  try {
    work();
  } catch (const sim::InputFileError& error) {
    // Its message is "FILE: reason" already.
    throw CommandError(std::string("--image ") + error.what());
  } catch (const sim::ImageError& error) {
    throw CommandError("--image " + file + ": " + error.what());
  }
}

sim::ModuleImage readImageOption(const std::string& file) {
  sim::ModuleImage image;
  onImageOption(file, [&] { image = sim::readModuleImage(file); });
  return image;
}

void noteMissingLinkMap(const sim::ModuleImage& image) {
  if (!image.linkMap) {
    std::cerr << "peiboard: --image " << image.path << ": no link map at " << image.mapPath
              << ", so the module's names are unknown: its code and data print as offsets into the image "
                 "(image+0x...)\n";
  }
}

}  // namespace peiboard
