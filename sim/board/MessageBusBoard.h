// How the units behind the message-bus window behave on a board.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace sim {

// A buffer the port-0x17 unit still holds from an earlier boot: register 0x201C holds
// its address, and the machine fills it with previousBufferWord(offset) at every 4-byte
// offset, so that a copy can be checked word by word.
struct PreviousSidebandBuffer {
  uint32_t address;  // within pei_layout::kBoardRamBase..kBoardRamEnd
  uint32_t size;     // bytes
};

constexpr uint32_t previousBufferWord(uint32_t offset) { return 0x5B000000u | offset; }

struct MessageBusBoard {
  // The bus-4 semaphore (port 0x04, register 0x07): the host's request is granted after
  // this many polls, reads of the register after the request; 0 grants it at once, so
  // that the first poll finds it granted.
  uint32_t semaphoreGrantAfterPolls = 0;
  // Fault: the other master never gives the bus up; a request stays pending until the
  // host withdraws it.
  bool semaphoreNeverGranted = false;
  // The other master of bus 4, inside the SoC: each time the host gives the semaphore
  // back, it takes it and drives the bus for this many microseconds (0: it never asks
  // for the bus). A request of the host meanwhile is granted once it is done.
  uint32_t otherMasterBusUs = 0;

  // Power-on values of the units' registers, by register number. Ports 0x04 and 0x17
  // take values only for the registers they have; the unit on port 0xA0 has exactly the
  // registers listed here.
  std::map<uint32_t, uint32_t> port04Registers;
  std::map<uint32_t, uint32_t> port17Registers;
  std::map<uint32_t, uint32_t> portA0Registers;

  std::optional<PreviousSidebandBuffer> previousBuffer;
};

}  // namespace sim
