// What `peiboard --version` prints: the version, and the SHA-256 of the module image
// (peiboard.efi) built beside the command, which identifies the module's code.
#pragma once

#include <string>

namespace peiboard {

std::string versionText();

}  // namespace peiboard
