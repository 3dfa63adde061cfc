/*
 * Returns the rules for the SMBus device at 0x69, each storing into b.smbus. The block size
 * resizes the block in place: going from 32 to 40 bytes adds eight zero bytes, and going to 16
 * drops the tail and keeps the first 16.
 */
#include "board/KeyRules.h"

namespace sim {

std::vector<KeyRule> smbusKeys() {
  return {
      {"smbus.identification", "the identification byte of the SMBus device at 0x69",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.smbus.identification = integerOf<uint8_t>(n, o); }},
      {"smbus.block_bytes", "how many bytes the SMBus device's block (command 0x00) holds (32; up to 255)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.smbus.block.resize(integer(n, o, 255), 0); }},
      {"smbus.present", "the SMBus device at 0x69 answers",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.smbus.present = boolean(n, o); }},
      {"smbus.checks_pec", "the SMBus device at 0x69 checks for a packet error code and refuses a transfer with one",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.smbus.checksPec = boolean(n, o); }},
  };
}

}  // namespace sim
