// A whole boot under fuzz-chosen board fields, HOBs and device answers. The input's
// layout is in fuzz/README.md; an input of zeros (or an empty one) boots the default
// board unchanged.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "FuzzTargets.h"
#include "SetupConfig.h"
#include "context/Context.h"
#include "devices/I2c.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"

namespace fuzz_targets {

namespace {

using sim::Board;
using sim::DeviceRead;

// A boot of the default board takes about 0.2 s of virtual time; a boot that has not
// ended after 0.5 s counts as hung. A second of polling is millions of accesses: the
// bound keeps hangs cheap.
constexpr uint64_t kVirtualTimeLimitNs = 500'000'000;

// The devices whose answers the input overrides, each with its own count of reads.
enum class Source : uint8_t { Pmic, OtherI2cDevice, I2cController, I2cConfig, Engine, MessageBus };
constexpr size_t kSourceCount = 6;

constexpr uint8_t kPmicBus = 4;
constexpr uint32_t kI2cBlocksStart = sim::i2c::homeAddress(0);
constexpr uint32_t kI2cBlocksEnd = sim::i2c::homeAddress(sim::kI2cFunctionCount);
constexpr uint32_t kI2cBlockStride = 0x10000;
constexpr uint32_t kI2cDevice = 24;
constexpr uint32_t kEngineDevice = 26;
constexpr uint32_t kMessageBusData = sim::pciAddress(0, 0, 0, 0xD4);
// The engine's status and mode words in the power-management block.
constexpr uint32_t kPmcEngineStatus = 0xFED0300C;
constexpr uint32_t kPmcEngineMode = 0xFED0302C;

std::optional<Source> sourceOf(const DeviceRead& read) {
  if (read.space == sim::Space::I2c) {
    return (read.address >> 24) == kPmicBus ? Source::Pmic : Source::OtherI2cDevice;
  }
  if (read.pci != sim::kNoPciAddress) {
    uint32_t device = (read.pci >> 15) & 0x1F;
    if ((read.pci >> 20) == 0 && device == kI2cDevice) {
      return Source::I2cConfig;
    }
    if ((read.pci >> 20) == 0 && device == kEngineDevice) {
      return Source::Engine;
    }
    if ((read.pci & ~3u) == kMessageBusData) {
      return Source::MessageBus;
    }
    return std::nullopt;
  }
  if (read.space != sim::Space::Mmio) {
    return std::nullopt;
  }
  if (read.address >= kI2cBlocksStart && read.address < kI2cBlocksEnd &&
      (read.address - kI2cBlocksStart) % kI2cBlockStride < sim::i2c::kBlockSize) {
    return Source::I2cController;
  }
  if (read.address == kPmcEngineStatus || read.address == kPmcEngineMode) {
    return Source::Engine;
  }
  return std::nullopt;
}

// The answers the input gives: the Nth read of a source returns a value, once or from
// then on.
class Responses {
 public:
  explicit Responses(FuzzInput& in) {
    while (in.remaining() > 0) {
      auto selector = in.take<uint8_t>();
      Override entry{in.take<uint16_t>(), in.take<uint32_t>(), (selector & 0x80) != 0};
      overrides_[(selector & 0x7F) % kSourceCount].push_back(entry);
    }
  }

  uint32_t answer(const DeviceRead& read, uint32_t value) {
    std::optional<Source> source = sourceOf(read);
    if (!source) {
      return value;
    }
    auto index = static_cast<size_t>(*source);
    uint32_t n = reads_[index]++;
    for (const Override& entry : overrides_[index]) {
      if (entry.read == n || (entry.fromThenOn && entry.read < n)) {
        value = entry.value;
      }
    }
    return value & sim::widthMask(read.width);
  }

 private:
  struct Override {
    uint16_t read;
    uint32_t value;
    bool fromThenOn;
  };
  std::array<std::vector<Override>, kSourceCount> overrides_;
  std::array<uint32_t, kSourceCount> reads_{};
};

sim::PmicType pmicType(uint8_t code) {
  constexpr sim::PmicType kTypes[] = {sim::PmicType::Type5, sim::PmicType::Type1, sim::PmicType::Type6,
                                      sim::PmicType::None};
  return kTypes[code % 4];
}

void describePmic(Board& board, FuzzInput& in) {
  sim::PmicBoard& pmic = board.pmic;
  pmic.type = pmicType(in.take<uint8_t>());
  auto flags = in.take<uint8_t>();
  auto identity = in.take<uint8_t>();
  auto revision = in.take<uint8_t>();
  if ((flags & 0x01) != 0) {
    pmic.identity = identity;
  }
  if ((flags & 0x02) != 0) {
    pmic.revision = revision;
  }
  pmic.conversionNeverEnds = (flags & 0x04) != 0;
  pmic.detectionNeverEnds = (flags & 0x08) != 0;
  pmic.externalCharger = (flags & 0x10) != 0;
  pmic.chargingSource = in.take<uint8_t>() % (sim::kLastSourceCode + 1);
  pmic.battery.millivolts = (pmic.battery.millivolts ^ in.take<uint16_t>()) % 5001;
  pmic.conversionNs += uint64_t{in.take<uint16_t>()} * 1000;
  pmic.detectionNs += uint64_t{in.take<uint16_t>()} * 1000;
  // 0: no PMIC_OPS_HOB; 1..3 a whole table of type 1, 5, 6; 4..6 the same one slot short.
  uint8_t opsHob = in.take<uint8_t>() % 7;
  if (opsHob != 0) {
    constexpr sim::PmicType kTableTypes[] = {sim::PmicType::Type1, sim::PmicType::Type5, sim::PmicType::Type6};
    pmic.opsHob = sim::PmicOpsHobBoard{kTableTypes[(opsHob - 1) % 3], opsHob > 3};
  }
}

void describeEngine(Board& board, FuzzInput& in) {
  sim::EngineBoard& engine = board.engine;
  auto flags = in.take<uint8_t>();
  engine.present = (flags & 0x01) == 0;
  engine.failsBeforeSize = (flags & 0x02) != 0;
  engine.failsAfterMessage = (flags & 0x04) != 0;
  engine.neverAnswersSize = (flags & 0x08) != 0;
  engine.neverAnswersMessage = (flags & 0x10) != 0;
  engine.umaKb ^= in.take<uint16_t>();
  engine.sizeValidAfterNs += uint64_t{in.take<uint16_t>()} * 1000;
  engine.answerAfterNs += uint64_t{in.take<uint16_t>()} * 1000;
  engine.requestedAction = in.take<uint8_t>() % 8;
  engine.bootStatus ^= in.take<uint32_t>();
  engine.pmcEngineStatus ^= in.take<uint32_t>();
  engine.pmcEngineMode ^= in.take<uint32_t>();
}

void describeVariables(Board& board, FuzzInput& in) {
  auto flags = in.take<uint8_t>();
  // "Setup": its size (0: the usual 0x212 bytes) and some bytes by offset.
  auto sizeCode = in.take<uint16_t>();
  size_t setupSize = sizeCode == 0 ? kSetupConfigSize : (sizeCode - 1u) % 1024;
  std::vector<uint8_t> setup(setupSize, 0);
  for (auto count = in.take<uint8_t>(); count > 0; count--) {
    auto offset = in.take<uint16_t>();
    auto value = in.take<uint8_t>();
    if (!setup.empty()) {
      setup[offset % setup.size()] = value;
    }
  }
  if ((flags & 0x01) != 0) {
    sim::setVariable(board, u"Setup", published::kSetupVariableVendor, std::move(setup));
  }
  if ((flags & 0x02) != 0) {
    sim::setVariable(board, u"MemCeil.", published::kGlobalVariableVendor, in.takeBytes(in.take<uint8_t>() % 9));
  }
  if ((flags & 0x04) != 0) {
    sim::setVariable(board, u"MemoryTypeInformation", published::kMemoryTypeInformation,
                     in.takeBytes(in.take<uint8_t>()));
  }
}

void describeSmbus(Board& board, FuzzInput& in) {
  auto flags = in.take<uint8_t>();
  board.smbus.present = (flags & 0x01) == 0;
  board.smbus.identification ^= in.take<uint8_t>();
  // A block of 0..255 bytes: the usual 32 for a 0.
  size_t size = 32u ^ in.take<uint8_t>();
  board.smbus.block = in.takeBytes(size);
  board.smbus.block.resize(size, 0);
}

void describeI2cFunctions(Board& board, FuzzInput& in) {
  auto fusedOff = in.take<uint8_t>();
  auto enabled = in.take<uint8_t>();
  for (uint8_t fn = 0; fn < sim::kI2cFunctionCount; fn++) {
    board.i2c.functions[fn].present = ((fusedOff >> fn) & 1) == 0;
    board.i2c.functions[fn].enabled = ((enabled >> fn) & 1) != 0;
  }
}

Board describeBoard(FuzzInput& in) {
  Board board = sim::defaultBoard();
  board.name = "fuzz";
  board.strict = false;
  board.virtualTimeLimitNs = kVirtualTimeLimitNs;
  constexpr EFI_BOOT_MODE kBootModes[] = {0x00, published::BOOT_ON_S3_RESUME, 0x05, published::BOOT_IN_RECOVERY_MODE,
                                          published::BOOT_ON_FLASH_UPDATE};
  board.bootMode = kBootModes[in.take<uint8_t>() % 5];
  describePmic(board, in);
  describeEngine(board, in);
  describeVariables(board, in);
  describeSmbus(board, in);
  describeI2cFunctions(board, in);
  return board;
}

// HOBs that another module left before this one runs, appended behind the handoff
// HOB. A HOB's length may lie about its size. No HOB carries the name of PMIC_OPS_HOB:
// that HOB holds function pointers, which the module calls as they are.
void placeHobs(sim::Machine& machine, FuzzInput& in) {
  for (auto count = in.take<uint8_t>() % 8; count > 0; count--) {
    auto kind = in.take<uint8_t>();
    std::optional<uint16_t> statedLength;
    if ((kind & 0x08) != 0) {
      statedLength = in.take<uint16_t>();
    }
    auto bodySize = static_cast<uint16_t>(in.take<uint16_t>() % 0x800);
    uint16_t type = published::EFI_HOB_TYPE_GUID_EXTENSION;
    std::optional<EFI_GUID> name;
    switch (kind & 0x07) {
      case 0: name = published::kPlatformInfoHob; break;
      case 1: name = published::kFlashBlockHob; break;
      case 2: name = published::kTscFrequencyHob; break;
      case 3: break;  // a name from the input
      case 4: type = published::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR; break;
      case 5: type = published::EFI_HOB_TYPE_FV; break;
      case 6: type = published::EFI_HOB_TYPE_MEMORY_ALLOCATION; break;
      case 7: type = in.take<uint16_t>(); break;
    }
    void* hob = nullptr;
    auto length = static_cast<uint16_t>(sizeof(EFI_HOB_GENERIC_HEADER) + bodySize);
    if (published::EFI_ERROR(machine.pei().createHob(type, length, &hob))) {
      return;
    }
    auto* bytes = static_cast<uint8_t*>(hob);
    std::vector<uint8_t> body = in.takeBytes(bodySize);
    std::copy(body.begin(), body.end(), bytes + sizeof(EFI_HOB_GENERIC_HEADER));
    auto* guidHob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
    if (name && bodySize >= sizeof(EFI_GUID)) {
      guidHob->Name = *name;
    }
    if (type == published::EFI_HOB_TYPE_GUID_EXTENSION && bodySize >= sizeof(EFI_GUID) &&
        std::memcmp(&guidHob->Name, &published::kPmicOpsHob, sizeof(EFI_GUID)) == 0) {
      guidHob->Name.Data1 ^= 1;
    }
    if (statedLength) {
      guidHob->Header.HobLength = *statedLength;
    }
  }
}

// A BenchError from a sequence that a device model does not define: a changed answer
// can lead the module into one (a receive FIFO read when the status said it holds a
// byte), and the bench cannot say what the hardware would do.
bool isModelLimit(const sim::BenchError& error) {
  return std::string(error.what()).find("which this model does not define") != std::string::npos;
}

}  // namespace

void deviceResponses(std::span<const uint8_t> input) {
  FuzzInput in(input);
  Board board = describeBoard(in);
  std::unique_ptr<sim::Machine> machine;
  try {
    machine = std::make_unique<sim::Machine>(board);
  } catch (const sim::BenchError&) {
    return;  // a board the bench cannot build
  }
  machine->trace().keepOnlyOpenEntries();
  placeHobs(*machine, in);
  Responses responses(in);
  machine->context().setReadResponseHook(
      [&](const DeviceRead& read, uint32_t value) { return responses.answer(read, value); });
  try {
    sim::runBoot(*machine);
  } catch (const sim::BenchError& error) {
    if (!isModelLimit(error)) {
      throw Finding(std::string("the boot stopped on a module fault: ") + error.what());
    }
  }
}

}  // namespace fuzz_targets
