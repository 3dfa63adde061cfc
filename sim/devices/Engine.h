// The SoC's engine device, PCI 0:26.0, as the UMA negotiation sees it.
//
//   0x00 identifiers (device in bits 31..16)      0x40 engine to host: bit 28 answered,
//   0x04 command, 0x10/0x14 BAR0/BAR1                  bits 27..25 the action it asks for
//   0x44 size status: bit 31 valid, bit 30 failure, bits 15..0 the UMA size in KiB
//   0x50 boot status: bit 1 two volumes moved into memory, bits 31..19 where
//   0x60 host to engine: the init-done message (bit 28) and the memory status
//   0x80 set-up word, after which the engine works out its size
//   0xC0 UMA control (bits 11..8 base bits 35..32, bit 0 in place), 0xC4 base, 0xC8 size
//
// The size becomes valid a board-set time after the set-up write; the answer to the
// message a board-set time after the message. A board can make the engine fail or
// never answer.
#pragma once

#include <optional>

#include "board/Board.h"
#include "bus/RegisterBlock.h"

namespace sim {

class Context;

namespace engine {
constexpr uint32_t IDENTIFIERS = 0x00;
constexpr uint32_t ENGINE_TO_HOST = 0x40;
constexpr uint32_t SIZE_STATUS = 0x44;
constexpr uint32_t BOOT_STATUS = 0x50;
constexpr uint32_t HOST_TO_ENGINE = 0x60;
constexpr uint32_t SETUP = 0x80;
constexpr uint32_t UMA_CONTROL = 0xC0;
constexpr uint32_t UMA_BASE = 0xC4;
constexpr uint32_t UMA_SIZE = 0xC8;
constexpr uint32_t kSizeValid = 1u << 31;
constexpr uint32_t kFailure = 1u << 30;
constexpr uint32_t kAnswered = 1u << 28;
}  // namespace engine

class Engine {
 public:
  Engine(Context& context, const Board& board);

  RegisterBlock& config() { return config_; }
  // The init-done message as the engine received it, when it did.
  std::optional<uint32_t> message() const { return message_; }

 private:
  uint32_t sizeStatus() const;
  uint32_t engineToHost() const;

  Context& context_;
  EngineBoard board_;
  RegisterBlock config_;
  std::optional<uint64_t> setupAt_;
  std::optional<uint64_t> messageAt_;
  std::optional<uint32_t> message_;
};

}  // namespace sim
