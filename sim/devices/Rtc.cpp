#include "devices/Rtc.h"

#include <cstdio>

#include "context/Context.h"

namespace sim {

namespace {
constexpr uint32_t kBankSize = 0x80;
const char* const kRtcNames[] = {"SECONDS",     "SECONDS_ALARM", "MINUTES",      "MINUTES_ALARM", "HOURS",
                                 "HOURS_ALARM", "DAY_OF_WEEK",   "DAY_OF_MONTH", "MONTH",         "YEAR",
                                 "REGISTER_A",  "REGISTER_B",    "REGISTER_C",   "REGISTER_D"};
}  // namespace

Rtc::Rtc(Context& context, const Board& board)
    : context_(context),
      standard_("RTC", kBankSize),
      extended_("XCMOS", kBankSize),
      pairs_{{&standard_, 0, 0x7F, "RTC_INDEX"},
             {&extended_, 0, 0x7F, "XCMOS_INDEX"},
             {&standard_, 0, 0x7F, "RTC_INDEX2"}} {
  names_.reserve(2 * kBankSize);
  for (uint32_t i = 0; i < kBankSize; i++) {
    char name[16];
    if (i < std::size(kRtcNames)) {
      std::snprintf(name, sizeof name, "%s", kRtcNames[i]);
    } else {
      std::snprintf(name, sizeof name, "CMOS_%02X", i);
    }
    names_.emplace_back(name);
    uint32_t writable = i == rtc::REGISTER_A ? 0x7F : i == rtc::REGISTER_C || i == rtc::REGISTER_D ? 0 : 0xFF;
    auto at = board.rtc.registers.find(static_cast<uint8_t>(i));
    uint32_t reset = at != board.rtc.registers.end() ? at->second : i == rtc::REGISTER_D ? 0x80 : 0;
    standard_.add({i, 1, names_.back().c_str(), reset, writable});
  }
  for (uint32_t i = 0; i < kBankSize; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "%02X", i);
    names_.emplace_back(name);
    auto at = board.rtc.extendedCmos.find(static_cast<uint8_t>(i));
    extended_.add({i, 1, names_.back().c_str(), at != board.rtc.extendedCmos.end() ? at->second : 0u});
  }
  uint64_t busyUntil = board.rtc.updateInProgressNs;
  bool stuck = board.rtc.stuck;
  standard_.liveValue(rtc::REGISTER_A, [this, busyUntil, stuck] {
    bool updating = stuck || context_.clock().now() < busyUntil;
    return (updating ? rtc::kUpdateInProgress : 0u) | standard_.stored(rtc::REGISTER_A);
  });
  context.io().map(0x70, 6, *this);
}

// Port 0x73 is offset 3 and gives pair 1, port 0x74 is offset 4 and gives pair 2. Pairs 0 and 2
// share a bank but keep separate indexes.
Rtc::Pair* Rtc::pairAt(uint32_t offset) { return &pairs_[offset / 2 == 1 ? 1 : offset / 2 == 2 ? 2 : 0]; }

std::optional<uint32_t> Rtc::read(uint32_t offset, unsigned width, AccessNote& note) {
  if (width != 1) {
    return std::nullopt;
  }
  Pair* pair = pairAt(offset);
  if (offset % 2 == 0) {
    note.name = pair->indexName;
    return pair->index;
  }
  return pair->bank->read(pair->index, 1, note);
}

bool Rtc::write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) {
  if (width != 1) {
    return false;
  }
  Pair* pair = pairAt(offset);
  if (offset % 2 == 0) {
    note.name = pair->indexName;
    pair->index = static_cast<uint8_t>(value & pair->indexMask);
    return true;
  }
  // Noted before the bank answers, so an index counts as written even if the bank refuses the
  // value.
  if (pair->bank == &extended_) {
    extendedWritten_.insert(pair->index);
  }
  return pair->bank->write(pair->index, 1, value, note);
}

}  // namespace sim
