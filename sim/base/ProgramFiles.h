// The files that come with the program: an installed program (make install puts it in
// PREFIX/bin) finds them under PREFIX, one run from the build tree in the source tree it
// was built from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sim {

// PREFIX/RELATIVE when the running program is an installed one and that folder exists;
// nothing otherwise.
std::optional<std::filesystem::path> installedFolder(const std::filesystem::path& relative);

// A document of the program's for a message to point to (boards.md, report.md):
// PREFIX/share/doc/peiboard/NAME once installed, else docs/NAME in the source tree.
std::string documentFile(const std::string& name);

}  // namespace sim
