/*
 * Returns the rules for what another module does to the board: publishing HANDOFF_INFO_PPI and
 * changing the platform record. The two handoff keys share one optional displacement, whose
 * presence stands for the PPI itself. Each record key appends an entry to b.recordChanges through
 * changeRecord.
 */
#include "board/KeyRules.h"

namespace sim {

namespace {

// Another module writes these bytes of the platform record between the pre-memory hooks.
void changeRecord(Board& board, uint32_t offset, uint64_t value, uint32_t width) {
  std::vector<uint8_t> bytes;
  // The lowest byte goes first, as the record holds it: 0x12345678 with width 4 becomes 78 56 34
  // 12.
  for (uint32_t i = 0; i < width; i++) {
    bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  board.recordChanges.push_back({offset, std::move(bytes)});
}

}  // namespace

std::vector<KeyRule> otherModuleKeys() {
  return {
      {"handoff.present", "another module published HANDOFF_INFO_PPI",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         if (boolean(n, o)) {
           // A displacement already given is kept, so true may come before or after
           // handoff.displacement; without one it is 0.
           b.handoffDisplacement = b.handoffDisplacement.value_or(0);
         } else {
           b.handoffDisplacement.reset();
         }
       }},
      {"handoff.displacement", "the volume displacement in HANDOFF_INFO_PPI (implies handoff.present)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.handoffDisplacement = integerOf<uint32_t>(n, o); }},
      {"record.platform_class", "PlatformClass, changed by another module between the pre-memory hooks",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { changeRecord(b, 0xF0, integerOf<uint8_t>(n, o), 1); }},
      {"record.board_id", "BoardId, changed between the pre-memory hooks",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { changeRecord(b, 0x02, integerOf<uint8_t>(n, o), 1); }},
      {"record.board_rev", "BoardRev, changed between the pre-memory hooks",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { changeRecord(b, 0x03, integerOf<uint8_t>(n, o), 1); }},
      {"record.smbus_table_select", "SmbusTableSelect, changed between the pre-memory hooks",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         changeRecord(b, 0x04, integerOf<uint32_t>(n, o), 4);
       }},
  };
}

}  // namespace sim
