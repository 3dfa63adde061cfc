#include <string>

#include "FuzzTargets.h"
#include "board/BoardFile.h"

namespace fuzz_targets {

// Any exception but BoardError leaves this function, which is the finding.
void boardFile(std::span<const uint8_t> input) {
  std::string text(input.begin(), input.end());
  try {
    sim::parseBoardText(text, "fuzz.toml", PEIBOARD_BOARDS_DIR);
  } catch (const sim::BoardError&) {
  }
}

}  // namespace fuzz_targets
