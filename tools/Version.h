// What `peiboard --version` prints: the version, and the SHA-256 of the module image
// (peiboard.efi) that identifies the module's code: the one installed with the
// program (share/peiboard), or for a program run from the build tree the one built
// beside it.
#pragma once

#include <string>

namespace peiboard {

std::string versionText();

}  // namespace peiboard
