// A whole boot of a board, with helpers to read what it left: the steps, the HOBs,
// the I2C transfers and the CMOS.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/BoardFile.h"
#include "context/Memory.h"
#include "devices/Rtc.h"
#include "flow/Flow.h"
#include "machine/Machine.h"
#include "pi/PublishedValues.h"
#include "report/Report.h"

namespace bench_test {

struct Booted {
  std::unique_ptr<sim::Machine> machine;
  sim::BootResult result;

  const sim::StepRecord* step(const std::string& name) const {
    for (const sim::StepRecord& s : result.steps) {
      if (s.name == name) {
        return &s;
      }
    }
    return nullptr;
  }
  // The step that was running when the boot ended.
  std::string lastStep() const { return result.steps.empty() ? "" : result.steps.back().name; }
  size_t hobs(const std::string& summaryPart) const {
    size_t count = 0;
    for (const sim::DecodedHob& hob : sim::decodeHobList(*machine)) {
      count += hob.summary.find(summaryPart) != std::string::npos;
    }
    return count;
  }
  std::vector<uint8_t> guidHobData(const EFI_GUID& guid) const {
    for (const sim::DecodedHob& hob : sim::decodeHobList(*machine)) {
      auto* bytes = static_cast<const uint8_t*>(machine->memory().translate(hob.address));
      if (hob.type == published::EFI_HOB_TYPE_GUID_EXTENSION && std::memcmp(bytes + 8, &guid, 16) == 0) {
        return {bytes + 24, bytes + hob.length};
      }
    }
    return {};
  }
  // The decoded I2C transfers to a device.
  size_t transfers(uint8_t bus, uint8_t address) const {
    size_t count = 0;
    for (const sim::TraceEntry& e : machine->trace().expand()) {
      count += e.space == sim::Space::I2c && e.i2c()->bus == bus && e.i2c()->target == address;
    }
    return count;
  }
  uint8_t extendedCmos(uint8_t index) const { return static_cast<uint8_t>(machine->rtc().extended().get(index)); }
};

// `prepare`, if given, acts on the machine before the boot starts.
inline Booted bootOf(const sim::Board& board, const std::function<void(sim::Machine&)>& prepare = {}) {
  Booted booted;
  booted.machine = std::make_unique<sim::Machine>(board);
  if (prepare) {
    prepare(*booted.machine);
  }
  booted.result = sim::runBoot(*booted.machine);
  return booted;
}

// A board of the scenario library, by its file name without .toml.
inline sim::Board libraryBoard(const std::string& name) {
  return sim::loadBoardFile(std::string(PEIBOARD_BOARDS_DIR) + "/" + name + ".toml");
}
inline Booted bootBoard(const std::string& name) { return bootOf(libraryBoard(name)); }

// The default board with board keys applied (KEY=VALUE, as --set takes them).
inline Booted bootWith(const std::vector<std::string>& settings) {
  sim::Board board = sim::defaultBoard();
  for (const std::string& setting : settings) {
    sim::applyBoardSetting(board, setting);
  }
  return bootOf(board);
}

}  // namespace bench_test
