/*
 * Loads a board from an argument that is either a path or a library name. A path that exists is
 * loaded as it stands; otherwise a name without a slash is looked up as NAME.toml in the library
 * folder, which is worked out anew for each such lookup.
 */
#include "BoardLibrary.h"

#include "board/BoardFile.h"

namespace peiboard {

std::filesystem::path boardLibraryFolder() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    std::filesystem::path installed = program.parent_path().parent_path() / "share/peiboard/boards";
    if (std::filesystem::is_directory(installed, error)) {
      return installed;
    }
  }
  return PEIBOARD_BOARDS_DIR;
}

sim::Board loadNamedBoard(const std::string& fileOrName) {
  std::error_code error;
  if (std::filesystem::exists(fileOrName, error)) {
    return sim::loadBoardFile(fileOrName);
  }
  std::filesystem::path library = boardLibraryFolder() / (fileOrName + ".toml");
  // The slash test keeps the lookup inside the library folder: "../x" is refused here even if such
  // a file exists.
  if (fileOrName.find('/') == std::string::npos && std::filesystem::is_regular_file(library, error)) {
    return sim::loadBoardFile(library.string());
  }
  throw sim::BoardError(fileOrName + ": no such file, and no board of that name in the library (peiboard boards)");
}

}  // namespace peiboard
