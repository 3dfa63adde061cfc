// `peiboard image FILE`: what a PE32 image, firmware file or firmware volume holds.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace peiboard {

CLI::App* addImageCommand(CLI::App& app, std::string& file);

// Prints the description; 0 when it is sound, 2 when checksums are bad (each named on
// stderr, after the description). A file that is none of the three throws
// sim::ImageError, one that cannot be read sim::InputFileError.
int runImageCommand(const std::string& file);

}  // namespace peiboard
