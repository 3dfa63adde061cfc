/*
 * Finds the program's companion files from the path of its own executable, with a documents folder
 * fixed at build time as the fallback.
 */
#include "base/ProgramFiles.h"

namespace sim {

std::optional<std::filesystem::path> installedFolder(const std::filesystem::path& relative) {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::nullopt;
  }
  // Drops the file name and its folder: /usr/bin/peiboard with share/doc/peiboard gives
  // /usr/share/doc/peiboard.
  std::filesystem::path folder = program.parent_path().parent_path() / relative;
  if (!std::filesystem::is_directory(folder, error)) {
    return std::nullopt;
  }
  return folder;
}

std::string documentFile(const std::string& name) {
  // The documents' place of the GNU and Debian conventions (docdir).
  std::optional<std::filesystem::path> installed = installedFolder("share/doc/peiboard");
  return ((installed ? *installed : std::filesystem::path(PEIBOARD_DOCS_DIR)) / name).string();
}

}  // namespace sim
