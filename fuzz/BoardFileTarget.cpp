#include <sstream>
#include <string>

#include "FuzzTargets.h"
#include "board/BoardFile.h"

namespace fuzz_targets {

// The input is the text of a description; after a NUL byte, KEY=VALUE settings, one a
// line, as --set gives them. Any exception but BoardError leaves this function, which
// is the finding.
void boardFile(std::span<const uint8_t> input) {
  std::string text(input.begin(), input.end());
  size_t end = text.find('\0');
  try {
    sim::Board board = sim::parseBoardText(text.substr(0, end), "fuzz.toml", PEIBOARD_BOARDS_DIR);
    std::istringstream settings(end == std::string::npos ? "" : text.substr(end + 1));
    for (std::string setting; std::getline(settings, setting);) {
      sim::applyBoardSetting(board, setting);
    }
  } catch (const sim::BoardError&) {
  }
}

}  // namespace fuzz_targets
