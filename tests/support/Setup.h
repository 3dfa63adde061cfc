// "Setup" content for a board: the bytes a test cares about, the rest zero.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "SetupConfig.h"
#include "board/Board.h"
#include "pi/PublishedGuids.h"

namespace bench_test {

inline sim::VariableSpec setupVariable(std::initializer_list<std::pair<uint16_t, uint8_t>> bytes,
                                       size_t size = kSetupVariableSize) {
  sim::VariableSpec variable{u"Setup", published::kSetupVariableVendor, std::vector<uint8_t>(size, 0)};
  for (auto [offset, value] : bytes) {
    variable.data.at(offset) = value;
  }
  return variable;
}

}  // namespace bench_test
