// A board description: the hardware of one board and the state in which a boot
// finds it. The bench builds a machine from it; the built-in default board is
// defaultBoard().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "board/I2cBoard.h"
#include "board/MessageBusBoard.h"
#include "board/ModuleCall.h"
#include "board/PmicBoard.h"
#include "board/ServiceBoard.h"
#include "cpu/Cpu.h"
#include "pi/PiTypes.h"

namespace sim {

struct VariableSpec {
  std::u16string name;
  EFI_GUID vendor;
  std::vector<uint8_t> data;
  uint32_t attributes = 0x7;  // non-volatile, boot-service and runtime access
};

// The real-time clock and both CMOS banks.
struct RtcBoard {
  // How long after power-on register A still reports an update in progress; a stuck
  // RTC never leaves it.
  uint64_t updateInProgressNs = 0;
  bool stuck = false;
  std::map<uint8_t, uint8_t> registers;  // RTC registers and the lower CMOS bank
  std::map<uint8_t, uint8_t> extendedCmos;
};

// The engine device at PCI 0:26.0 and how it answers the UMA negotiation.
struct EngineBoard {
  bool present = true;
  uint16_t deviceId = 0x0F18;
  uint32_t umaKb = 0x2000;              // the size it requests
  uint64_t sizeValidAfterNs = 200'000;  // register 0x44 becomes valid this long after the set-up write
  bool failsBeforeSize = false;         // register 0x44 reports a failure instead of a size
  bool failsAfterMessage = false;       // a failure once the init-done message arrived
  bool neverAnswersSize = false;        // register 0x44 never becomes valid
  bool neverAnswersMessage = false;     // the init-done message is never answered
  uint64_t answerAfterNs = 2'000'000;   // the answer to the init-done message (register 0x40 bit 28)
  uint8_t requestedAction = 0;          // bits 27..25 of the answer
  uint32_t bootStatus = 0;              // register 0x50: bit 1 volumes in memory, bits 31..19 where
  uint32_t pmcEngineStatus = 0;         // power-management block 0x0C (bit 8)
  uint32_t pmcEngineMode = 0;           // power-management block 0x2C (bits 3..0)
};

// The flash image: deterministic content, and the digest record behind the marker
// "$SH2" that the post-memory hook checks the image against.
struct FlashBoard {
  enum class Digest { Good, Bad, Missing };
  Digest digest = Digest::Good;
  uint32_t markerOffset = 0x100;  // from 0xFFFE0058, the start of the search area
  uint32_t seed = 0x5EB0A4D1;     // of the generated content
  // A whole flash image of 3 MiB from a file, instead of the generated one.
  std::shared_ptr<const std::vector<uint8_t>> image;
  std::string file;  // where that image was read from
};

// The SMBus device at address 0x69 behind the SMBus PPI of another module.
struct SmbusBoard {
  bool present = true;
  // The device checks for a packet error code: a transfer that carries one is refused
  // (EFI_DEVICE_ERROR) and noted; the module sends none.
  bool checksPec = false;
  uint8_t identification = 0x05;                             // command 0x87
  std::vector<uint8_t> block = std::vector<uint8_t>(32, 0);  // command 0x00
};

// Bytes of the platform record that another module changes between PreMemoryInit
// and EarlyPlatformInit.
struct RecordChange {
  uint32_t offset;
  std::vector<uint8_t> bytes;
};

struct Board {
  std::string name;
  std::string file;  // the description it was read from; empty for the built-in one
  std::string description;
  EFI_BOOT_MODE bootMode = 0;
  // An access nobody decodes stops the bench instead of reading all ones.
  bool strict = true;
  uint64_t virtualTimeLimitNs = 600 * 1'000'000'000ull;

  // Processor.
  uint64_t tscHz = 1'600'000'000;
  uint32_t cr0 = 0x00000033;  // protected mode, caches on: cache-as-RAM is running
  uint32_t cr4 = 0x00000600;
  bool interruptsEnabled = false;
  IA32_DESCRIPTOR gdtr{0x3F, 0xFFFFFF80};
  std::map<uint32_t, uint64_t> msrs;
  std::map<uint32_t, CpuidLeaf> cpuid;

  // Chipset identity.
  uint16_t hostBridgeDeviceId = 0x0B00;
  uint8_t hostBridgeRevision = 0x0C;
  uint16_t chipsetDeviceId = 0x0B1C;
  uint8_t chipsetRevision = 0x0C;

  // Base-address registers of 0:31.0 as the earlier boot stage left them.
  uint16_t acpiIoBar = 0x0402;
  uint32_t pmcBar = 0xFED03002;
  uint32_t padBar = 0xFED0C002;
  uint32_t spiBar = 0xFED01002;

  // Power-management state at power-on.
  uint16_t pm1Status = 0;
  // The power button pressed this long after power-on: PWRBTN_STS sets then.
  std::optional<uint64_t> powerButtonAtNs;
  uint16_t pm1Enable = 0;
  uint32_t pm1Control = 0;
  uint32_t pmConfiguration = 0;  // the word at 0xFED03020
  uint32_t functionDisable = 0;  // the power-management block word at 0xFED03034
  // How long the ACPI PM timer had been counting at power-on: its count then, and where
  // its ticks fall against the module's reads of it.
  uint64_t pmTimerRunNs = 0;
  // How long a read of the timer takes; a longer read spaces the reads of a loop that
  // polls it further apart.
  uint64_t pmTimerReadNs = cost::kIoPort;

  // PCI functions the hooks touch: the top of low memory in 0:2.0 register 0x70, the
  // BAR0 of the two devices the end of PEI switches off (0 when unassigned).
  uint32_t topOfLowMemory = 0x7B800000;
  uint64_t memoryAbove4G = 0;  // system memory the memory initialization reports above 4 GiB
  uint32_t device16Bar0 = 0;
  uint32_t device23Bar0 = 0;
  // The GDT the earlier stage left, at gdtr.Base (placed there when that is at or above
  // 0xFE000000).
  std::vector<uint8_t> gdt;

  FlashBoard flash;
  RtcBoard rtc;
  EngineBoard engine;
  SmbusBoard smbus;
  std::vector<RecordChange> recordChanges;

  I2cBoard i2c;
  MessageBusBoard messageBus;
  PmicBoard pmic;

  // Other modules and the PEI Foundation.
  bool variablePpi = true;
  bool stallPpi = true;
  bool pcdPpi = true;
  bool smbusPpi = true;  // installed by the flow once EarlyPlatformInit has run
  bool earlierBoardHook = true;
  std::vector<VariableSpec> variables;
  // The names variables.absent took out of the store, with where it was set and
  // whether the store held the name then: the board check refuses a name the store
  // never held and one another key gives a value again.
  struct AbsentVariable {
    std::string name;
    std::string where;
    bool held;
  };
  std::vector<AbsentVariable> absentVariables;
  std::optional<uint32_t> handoffDisplacement;  // the handoff PPI is installed when set
  // Calls of the PEI services and of other modules' PPIs that fail.
  ServiceFaults serviceFaults;
  // PCI functions (pciAddress(bus, device, function, 0)) whose configuration space
  // reads all ones and drops writes, as if they were not there.
  std::vector<uint32_t> pciAllOnes;
  // A HOB another module left right after the handoff HOB, broken so that no walk of
  // the list can go past it.
  enum class HobCorruption { None, ZeroLength, PastEnd };
  HobCorruption hobCorruption = HobCorruption::None;

  // The module's published operations the bench calls, in order, once the boot has
  // reached the end of PEI.
  std::vector<ModuleCall> callsAfterHandoff;

  // Where each key of the description was set, by the key as written: "FILE:LINE" or
  // "--set", for the messages about a setting the board cannot take.
  std::map<std::string, std::string> settingOrigins;
};

Board defaultBoard();

// The MTRR MSRs of a processor with the given number of variable ranges, with or
// without fixed ranges, and IA32_MTRRCAP describing them.
void addMtrrs(Board& board, uint8_t variableCount, bool fixedRanges);

// The variable of this name and vendor, or nullptr when the store does not hold it.
VariableSpec* findVariable(Board& board, const char16_t* name, const EFI_GUID& vendor);
// Gives the variable this content, adding it to the store if it is not there.
void setVariable(Board& board, const char16_t* name, const EFI_GUID& vendor, std::vector<uint8_t> data);

}  // namespace sim
