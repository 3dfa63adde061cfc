// `peiboard image FILE`: what a PE32 image, firmware file or firmware volume holds; and
// the image an --image option names, as `boot` and `differential` read it.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "emu/ModuleImage.h"

namespace peiboard {

CLI::App* addImageCommand(CLI::App& app, std::string& file);

// Prints the description; 0 when it is sound, 2 when checksums are bad (each named on
// stderr, after the description). A file that cannot be read throws
// sim::InputFileError, one that is none of the three CommandError "FILE: what is wrong".
int runImageCommand(const std::string& file);

// Runs `work` on the image of --image FILE (reading it, loading it on a machine):
// what the image's reader or loader refuses throws CommandError "--image FILE: what is
// wrong".
void onImageOption(const std::string& file, const std::function<void()>& work);
// The image of --image FILE with its link map, when one is beside it.
sim::ModuleImage readImageOption(const std::string& file);
// Without a link map the image runs with addresses for names: said once on stderr.
void noteMissingLinkMap(const sim::ModuleImage& image);

}  // namespace peiboard
