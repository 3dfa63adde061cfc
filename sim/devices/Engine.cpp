/*
 * Models the engine's configuration space so that its answers need no scheduled event. Writes to
 * SETUP and HOST_TO_ENGINE just note the virtual time, and sizeStatus() and engineToHost() compare
 * that time with the clock whenever their registers are read. The board's settings choose the
 * delays, the failures and the silences.
 */
#include "devices/Engine.h"

#include "context/Context.h"

namespace sim {

Engine::Engine(Context& context, const Board& board)
    : context_(context), board_(board.engine), config_("ENGINE", 0x1000) {
  // Without an engine, no register is added and nothing is registered at 0:26.0.
  if (!board_.present) {
    return;
  }
  config_.add({engine::IDENTIFIERS, 4, "IDENTIFIERS", (uint32_t{board_.deviceId} << 16) | kSocVendorId, 0});
  config_.add({0x04, 4, "COMMAND", 0});
  config_.add({0x10, 4, "BAR0", 0, 0xFFFFF000});
  config_.add({0x14, 4, "BAR1", 0, 0xFFFFF000});
  config_.add({engine::ENGINE_TO_HOST, 4, "ENGINE_TO_HOST", 0, 0});
  config_.liveValue(engine::ENGINE_TO_HOST, [this] { return engineToHost(); });
  config_.add({engine::SIZE_STATUS, 4, "SIZE_STATUS", 0, 0});
  config_.liveValue(engine::SIZE_STATUS, [this] { return sizeStatus(); });
  config_.add({engine::BOOT_STATUS, 4, "BOOT_STATUS", board_.bootStatus, 0});
  config_.add({engine::HOST_TO_ENGINE, 4, "HOST_TO_ENGINE", 0});
  config_.onWrite(engine::HOST_TO_ENGINE, [this](const RegisterWrite& w) {
    // The first write with bit 28 set is kept; later ones neither replace it nor restart the
    // answer delay, unlike SETUP, where each write restarts the size delay.
    if ((w.after & engine::kAnswered) != 0 && !messageAt_) {
      messageAt_ = context_.clock().now();
      message_ = w.after;
    }
  });
  config_.add({engine::SETUP, 4, "SETUP", 0});
  config_.onWrite(engine::SETUP, [this](const RegisterWrite&) { setupAt_ = context_.clock().now(); });
  config_.add({engine::UMA_CONTROL, 4, "UMA_CONTROL", 0});
  config_.add({engine::UMA_BASE, 4, "UMA_BASE", 0});
  config_.add({engine::UMA_SIZE, 4, "UMA_SIZE", 0});
  context.pci().add(0, 26, 0, config_);
}

uint32_t Engine::sizeStatus() const {
  // Tested first, so this failure replaces even a size that was already valid.
  if (messageAt_ && board_.failsAfterMessage) {
    return engine::kFailure;
  }
  if (board_.neverAnswersSize || !setupAt_ || context_.clock().now() < *setupAt_ + board_.sizeValidAfterNs) {
    return 0;
  }
  if (board_.failsBeforeSize) {
    return engine::kFailure;
  }
  return engine::kSizeValid | (board_.umaKb & 0xFFFF);
}

uint32_t Engine::engineToHost() const {
  if (board_.neverAnswersMessage || !messageAt_ || context_.clock().now() < *messageAt_ + board_.answerAfterNs) {
    return 0;
  }
  // A requested action of 3 reads as 0x16000000.
  return engine::kAnswered | (uint32_t{board_.requestedAction & 0x7u} << 25);
}

}  // namespace sim
