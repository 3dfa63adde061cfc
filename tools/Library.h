// The scenario library of board descriptions, and how the command finds a board from
// its argument: a file, or the name `peiboard boards` prints.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "board/Board.h"

namespace peiboard {

// share/peiboard beside the program when the program is an installed one (make
// install puts it in PREFIX/bin and its data in PREFIX/share/peiboard); nothing for a
// program run from the build tree.
std::optional<std::filesystem::path> installedDataFolder();

// The module image installed with the program (share/peiboard/peiboard.efi, its link
// map beside it), else the peim build's.
std::string moduleImageFile();

// share/peiboard/boards beside the installed program (make install), else the boards/
// folder of the source tree the program was built from.
std::filesystem::path boardLibraryFolder();

// The descriptions of the library folder, in name order.
std::vector<std::filesystem::path> libraryBoards(const std::filesystem::path& folder = boardLibraryFolder());

// The file to load for a board argument: the argument when it names a file (or a path),
// else the library board of that name. Throws sim::BoardError when it is neither.
std::string boardFile(const std::string& argument);

// The board argument that reads the description from standard input.
constexpr const char* kStandardInputBoard = "-";

// Throws sim::BoardError when more than one of a command's board arguments is "-":
// standard input holds one description.
void refuseSecondStandardInputBoard(const std::vector<std::string>& arguments);

// The board of a command (the default board for an empty argument, the description on
// standard input for "-", read once however often it is asked for) with its settings
// applied (given by the option named, for the messages), checked against its hardware.
// Accesses nothing decodes are counted and shown instead of ending the run: a firmware
// engineer wants the whole report.
sim::Board loadBoard(const std::string& argument, const std::vector<std::string>& settings,
                     const std::string& option = "--set");

}  // namespace peiboard
