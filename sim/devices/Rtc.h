// The real-time clock with its CMOS RAM, and the extended CMOS bank.
//
// Three index/data pairs: 0x70/0x71 and 0x74/0x75 both reach the RTC registers and
// the lower bank (0x00..0x7F; bit 7 of a 0x70 index is the NMI mask, not address),
// 0x72/0x73 the extended bank of 128 bytes. Register A reports an update in progress
// (bit 7) for a while after power-on, or for ever on a stuck RTC.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "board/Board.h"
#include "bus/RegisterBlock.h"

namespace sim {

class Context;

namespace rtc {
constexpr uint8_t REGISTER_A = 0x0A;
constexpr uint8_t REGISTER_B = 0x0B;
constexpr uint8_t REGISTER_C = 0x0C;
constexpr uint8_t REGISTER_D = 0x0D;
constexpr uint8_t kUpdateInProgress = 0x80;
}  // namespace rtc

class Rtc : public Decoder {
 public:
  Rtc(Context& context, const Board& board);

  RegisterBlock& registers() { return standard_; }
  RegisterBlock& extended() { return extended_; }
  // The extended-bank bytes written during the boot, in index order.
  const std::set<uint8_t>& extendedWritten() const { return extendedWritten_; }

  // Ports 0x70..0x75.
  std::optional<uint32_t> read(uint32_t offset, unsigned width, AccessNote& note) override;
  bool write(uint32_t offset, unsigned width, uint32_t value, AccessNote& note) override;

 private:
  struct Pair {
    RegisterBlock* bank;
    uint8_t index = 0;
    uint8_t indexMask;
    const char* indexName;
  };
  Pair* pairAt(uint32_t offset);

  Context& context_;
  RegisterBlock standard_;
  RegisterBlock extended_;
  std::vector<std::string> names_;
  Pair pairs_[3];  // 0x70/0x71, 0x72/0x73, 0x74/0x75
  std::set<uint8_t> extendedWritten_;
};

}  // namespace sim
