// The scenario library of board descriptions, and how the command finds a board from
// its argument: a file, or the name `peiboard boards` prints.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace peiboard {

// The descriptions of the library folder, in name order.
std::vector<std::filesystem::path> libraryBoards(const std::filesystem::path& folder = PEIBOARD_BOARDS_DIR);

// The file to load for a board argument: the argument when it names a file (or a path),
// else the library board of that name. Throws sim::BoardError when it is neither.
std::string boardFile(const std::string& argument);

}  // namespace peiboard
