// What the post-memory tests share: the memory the memory initialization reports,
// the post-memory hook run on its own, the processor-state changes in the trace, and
// the HOBs the module added, read back through the bench's own decoder.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "BoardHook.h"
#include "devices/I2c.h"
#include "devices/Rtc.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "report/Report.h"
#include "support/BenchTest.h"

namespace postmem_test {

constexpr uint64_t k4GiB = 0x100000000ull;

// The indicator device that shows a failed image check.
constexpr uint8_t kIndicatorBus = 1;
constexpr uint8_t kIndicatorAddress = 0x38;
constexpr uint8_t kCmosImageState = 0x17;

inline std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

// One register write the indicator device saw.
struct IndicatorWrite {
  uint8_t reg;
  uint8_t value;
  bool operator==(const IndicatorWrite&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const IndicatorWrite& w) {
  return out << hex(w.reg) << " <- " << hex(w.value);
}

// A firmware-volume HOB.
struct Volume {
  uint64_t base;
  uint64_t length;
  bool operator==(const Volume&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Volume& v) {
  return out << "{" << hex(v.base) << ", " << hex(v.length) << "}";
}

class PostMemoryTest : public bench_test::BenchTest {
 protected:
  // A resource descriptor, as the memory initialization leaves it
  // before the post-memory hook.
  void addResource(uint32_t type, uint64_t start, uint64_t length) {
    void* hob = nullptr;
    ASSERT_EQ(machine().pei().createHob(published::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                                        sizeof(EFI_HOB_RESOURCE_DESCRIPTOR), &hob),
              published::EFI_SUCCESS);
    auto* resource = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
    resource->ResourceType = type;
    resource->ResourceAttribute =
        published::EFI_RESOURCE_ATTRIBUTE_PRESENT | published::EFI_RESOURCE_ATTRIBUTE_INITIALIZED;
    resource->PhysicalStart = start;
    resource->ResourceLength = length;
  }

  // The memory below the top of low memory, and above 4 GiB when there is some.
  void describeMemory(uint64_t above4G) {
    addResource(published::EFI_RESOURCE_SYSTEM_MEMORY, 0, machine().board().topOfLowMemory);
    if (above4G != 0) {
      addResource(published::EFI_RESOURCE_SYSTEM_MEMORY, k4GiB, above4G);
    }
  }

  // Runs the post-memory hook on its own, after the memory is described; the mark
  // is set just before it.
  EFI_STATUS postMemoryInit(EFI_BOOT_MODE bootMode, uint64_t above4G = 0) {
    describeMemory(above4G);
    mark();
    return run([&] { return PostMemoryInit(&bootMode); });
  }

  // The processor-state changes since the mark, one line each: control-register and
  // MSR writes by the bench's names for them ("CR0 := 0x33", "MSR 0x2ff IA32_MTRR_DEF_TYPE
  // := 0x6"), and the interrupt-flag and cache instructions.
  std::vector<std::string> cpuEvents() {
    std::vector<std::string> events;
    auto name = [](const sim::TraceEntry& e) { return std::string(e.name != nullptr ? e.name : "(unnamed)"); };
    for (const sim::TraceEntry& e : accessesSinceMark()) {
      if (e.space == sim::Space::ControlRegister && e.write) {
        events.push_back(name(e) + " := " + hex(e.value));
      } else if (e.space == sim::Space::Msr && e.write) {
        events.push_back("MSR " + hex(e.address) + " " + name(e) + " := " + hex(e.value));
      } else if (e.space == sim::Space::Instruction && e.name != nullptr &&
                 (std::strcmp(e.name, "CLI") == 0 || std::strcmp(e.name, "STI") == 0 ||
                  std::strcmp(e.name, "WBINVD") == 0 || std::strcmp(e.name, "INVD") == 0)) {
        events.push_back(e.name);
      }
    }
    return events;
  }

  // The writes the indicator device saw since the mark, once the bus has finished
  // what the driver queued.
  std::vector<IndicatorWrite> indicatorWrites() {
    machine().spend(1'000'000);
    machine().i2c().sync();
    std::vector<IndicatorWrite> writes;
    for (const sim::TraceEntry& e : writesSinceMark(sim::Space::I2c)) {
      if (e.i2c()->bus == kIndicatorBus && e.i2c()->target == kIndicatorAddress) {
        writes.push_back({static_cast<uint8_t>(e.address), static_cast<uint8_t>(e.value)});
      }
    }
    return writes;
  }

  bool cmosWritten(uint8_t index) { return machine().rtc().extendedWritten().count(index) != 0; }
  uint8_t cmos(uint8_t index) { return static_cast<uint8_t>(machine().rtc().extended().get(index)); }

  // The HOBs of one type in list order, as the bench's decoder walks the list.
  std::vector<const uint8_t*> hobsOfType(uint16_t type) {
    std::vector<const uint8_t*> hobs;
    for (const sim::DecodedHob& hob : sim::decodeHobList(machine())) {
      if (hob.type == type) {
        hobs.push_back(static_cast<const uint8_t*>(machine().memory().translate(hob.address)));
      }
    }
    return hobs;
  }

  std::vector<Volume> volumes() {
    std::vector<Volume> found;
    for (const uint8_t* hob : hobsOfType(published::EFI_HOB_TYPE_FV)) {
      auto* fv = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(hob);
      found.push_back({fv->BaseAddress, fv->Length});
    }
    return found;
  }

  // Whether the module reached for memory at this address since the mark.
  bool reachedFor(uint32_t address) const {
    for (const sim::TraceEntry& e : accessesSinceMark(sim::Space::Memory)) {
      if (e.address == address) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace postmem_test
