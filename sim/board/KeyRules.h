// A row of the table of board keys: the key's name, its help text (for `peiboard keys`
// and the did-you-mean) and what its value sets.
#pragma once

#include <functional>
#include <vector>

#include "board/Board.h"
#include "board/KeyValues.h"

namespace sim {

struct KeyRule {
  using Apply = std::function<void(Board&, const toml::node&, const ValueOrigin&)>;
  const char* name;  // a name ending in '.' takes any suffix
  const char* help;
  Apply apply;
};

}  // namespace sim
