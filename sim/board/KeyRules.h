// The table of board keys, one area of the board to a file: each key's name, its help
// text (for `peiboard keys` and the did-you-mean) and what its value sets. BoardFile.cpp
// reads a description through it.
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

// The keys of each area, in the order `peiboard keys` lists them within it.
std::vector<KeyRule> bootKeys();         // board.*, boot.*: the board's name, the boot mode
std::vector<KeyRule> wakeKeys();         // wake.*: the power-management state at power-on
std::vector<KeyRule> pmicKeys();         // pmic.*, battery.*, charger.*: the PMIC, its battery, the charger
std::vector<KeyRule> memoryKeys();       // memory.*: the memory sizes
std::vector<KeyRule> variableKeys();     // setup.*, variables.*: "Setup" and the other variables
std::vector<KeyRule> flashKeys();        // flash.*: the flash image and its digest record
std::vector<KeyRule> engineKeys();       // engine.*: the engine device and its UMA negotiation
std::vector<KeyRule> otherModuleKeys();  // handoff.*, record.*: HANDOFF_INFO_PPI, the record changes
std::vector<KeyRule> processorKeys();    // mtrr.*, cpu.*: the MTRRs, CPUID, the time-stamp counter
std::vector<KeyRule> gdtKeys();          // gdt.*: the earlier stage's GDT (in ProcessorKeys.cpp)
std::vector<KeyRule> rtcKeys();          // rtc.*: the real-time clock
std::vector<KeyRule> smbusKeys();        // smbus.*: the SMBus device at 0x69
std::vector<KeyRule> messageBusKeys();   // semaphore.*: the bus-4 semaphore behind the message bus
std::vector<KeyRule> serviceKeys();      // ppis.*: the services other modules install
std::vector<KeyRule> faultKeys();        // faults.*, hobs.*: injected failures, a broken HOB
std::vector<KeyRule> benchKeys();        // limits.*, bench.*: how the bench runs the boot
std::vector<KeyRule> callKeys();         // calls.*: the module's operations called after the boot

}  // namespace sim
