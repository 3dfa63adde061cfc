// Where the command finds the scenario library, and a board named by file or by name.
#pragma once

#include <filesystem>
#include <string>

#include "board/Board.h"

namespace peiboard {

// share/peiboard/boards beside the installed program (make install), else the boards/
// folder of the source tree the program was built from.
std::filesystem::path boardLibraryFolder();

// A board file, or the name of a library board as `peiboard boards` lists it.
sim::Board loadNamedBoard(const std::string& fileOrName);

}  // namespace peiboard
