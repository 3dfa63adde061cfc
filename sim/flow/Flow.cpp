#include "flow/Flow.h"

#include <cstring>
#include <functional>

#include "BoardHook.h"
#include "EngineUma.h"
#include "PlatformInfo.h"
#include "context/Context.h"
#include "context/Memory.h"
#include "flow/ModuleCalls.h"
#include "machine/Machine.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"
#include "pi/Names.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"

namespace sim {

namespace {

constexpr uint32_t kInstall = published::EFI_PEI_PPI_DESCRIPTOR_PPI | published::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
const EFI_PEI_PPI_DESCRIPTOR kEndOfPeiDescriptor = {kInstall, &published::kEndOfPeiPhasePpi, nullptr};
// Installed by another module once memory initialization is under way.
const EFI_PEI_PPI_DESCRIPTOR kInstanceGuidPpiDescriptor = {kInstall, &published::kInstanceGuidNotifyPpi, nullptr};

// The memory initialization reports a successful training to the engine.
constexpr uint8_t kMemoryInitSucceeded = 0;

// What the flow's sleep-type byte holds when GetSleepType reports no sleep state.
constexpr uint8_t kNoSleepType = 0;

class FlowRunner {
 public:
  explicit FlowRunner(Machine& machine) : machine_(machine) {}

  BootResult run() {
    try {
      step("entry", [&] { return module().entry(machine_.pei().services()); });
      const BOARD_HOOK_PPI* hooks = locateHooks();
      if (hooks == nullptr) {
        machine_.context().stop(Outcome::Halt, "no board hook table is installed, the flow cannot go on");
      }
      EFI_BOOT_MODE bootMode = machine_.board().bootMode;
      hook("PreMemoryInit", hooks->PreMemoryInit, [&] { return module().call(hooks->PreMemoryInit); });
      changeRecord();
      hook("EarlyPlatformInit", hooks->EarlyPlatformInit, [&] { return module().call(hooks->EarlyPlatformInit); });
      if (machine_.board().smbusPpi) {
        step("SMBus service", [&] { return machine_.pei().others().installSmbusPpi(), published::EFI_SUCCESS; });
      }
      step("instance GUID PPI", [&] { return machine_.pei().installPpi(&kInstanceGuidPpiDescriptor, "flow"); });
      // The memory initialization asks first whether the board wakes from a sleep state.
      uint8_t sleepType = kNoSleepType;
      hook("GetSleepType", hooks->GetSleepType, [&] { return module().call(hooks->GetSleepType, &sleepType); });
      noteSleepType(sleepType);
      uint32_t umaMb = negotiateUma();
      step("memory installed", [&] { return describeMemory(umaMb), published::EFI_SUCCESS; });
      hook("PostMemoryInit", hooks->PostMemoryInit, [&] { return module().call(hooks->PostMemoryInit, &bootMode); });
      hook("BuildPlatformHobs", hooks->BuildPlatformHobs,
           [&] { return module().call(hooks->BuildPlatformHobs, &bootMode); });
      // A flash update writes the new image once memory and the HOBs are in place.
      if (bootMode == published::BOOT_ON_FLASH_UPDATE) {
        hook("EnableFlashWrite", hooks->EnableFlashWrite, [&] { return module().call(hooks->EnableFlashWrite); });
      }
      step("End of PEI", [&] { return machine_.pei().installPpi(&kEndOfPeiDescriptor, "flow"); });
      result_.outcome = Outcome::Handoff;
      // The board's calls of the module's published operations; a reset among them
      // ends the boot there.
      for (const ModuleCall& call : machine_.board().callsAfterHandoff) {
        std::string note;
        step(call.label, [&] { return callModule(machine_, call, note); });
        result_.steps.back().note = note;
      }
    } catch (const BootStop& stop) {
      result_.outcome = stop.outcome;
      result_.detail = stop.detail;
      if (!result_.steps.empty() && !result_.steps.back().status) {
        result_.steps.back().endNs = machine_.clock().now();
      }
    }
    // The boot is over: a repetition the trace was still matching folds now.
    machine_.trace().barrier();
    return std::move(result_);
  }

 private:
  // A step without a status did not return, or was not made (its note says why).
  void step(const std::string& name, const std::function<std::optional<EFI_STATUS>()>& body) {
    machine_.context().note(Space::Bench, "step", name);
    result_.steps.push_back({name, std::nullopt, machine_.clock().now(), 0, {}});
    std::optional<EFI_STATUS> status = body();
    if (machine_.context().shutdownPending()) {
      machine_.context().wentOnAfterShutdown("returned from " + name);
    }
    result_.steps.back().status = status;
    result_.steps.back().endNs = machine_.clock().now();
  }

  template <typename Slot>
  void hook(const char* name, Slot slot, const std::function<std::optional<EFI_STATUS>()>& body) {
    if (slot == nullptr) {
      result_.steps.push_back({name, std::nullopt, machine_.clock().now(), machine_.clock().now(), "slot empty"});
      return;
    }
    step(name, body);
  }

  // The sleep state GetSleepType reported, beside its step.
  void noteSleepType(uint8_t sleepType) {
    if (result_.steps.back().name != "GetSleepType" || !result_.steps.back().status) {
      return;
    }
    result_.steps.back().note = sleepType == kNoSleepType ? "no sleep state" : "S" + std::to_string(sleepType);
  }

  // Another module may change bytes of the platform record between the hooks.
  void changeRecord() {
    if (machine_.board().recordChanges.empty()) {
      return;
    }
    uint8_t* record = machine_.pei().findGuidHob(published::kPlatformInfoHob, sizeof(PLATFORM_INFO));
    if (record == nullptr) {
      machine_.context().note(Space::Bench, "record", "no platform record to change");
      return;
    }
    for (const RecordChange& change : machine_.board().recordChanges) {
      if (change.offset + change.bytes.size() > sizeof(PLATFORM_INFO)) {
        throw BenchError("a record change runs past the platform record");
      }
      std::memcpy(record + change.offset, change.bytes.data(), change.bytes.size());
    }
    machine_.context().note(Space::Bench, "record", "changed by another module");
  }

  // The memory initialization asks the engine for its UMA size and, once memory
  // works, tells it where the region lies, just below the top of low memory.
  uint32_t negotiateUma() {
    void* ppi = nullptr;
    if (published::EFI_ERROR(machine_.pei().locatePpi(&published::kEngineUmaPpi, 0, nullptr, &ppi))) {
      return 0;
    }
    auto* engine = static_cast<const ENGINE_UMA_PPI*>(ppi);
    uint32_t sizeMb = 0;
    step("GetUmaSize", [&] {
      sizeMb = module().call(engine->GetUmaSize);
      return published::EFI_SUCCESS;
    });
    result_.steps.back().note = std::to_string(sizeMb) + " MiB";
    uint32_t baseMb = (machine_.board().topOfLowMemory >> 20) - sizeMb;
    step("SendUmaInitDone", [&] {
      return module().call(engine->SendUmaInitDone, machine_.pei().services(), nullptr, kMemoryInitSucceeded, baseMb,
                           sizeMb);
    });
    return sizeMb;
  }

  // The resource descriptors the memory initialization leaves: system memory below
  // the UMA, the UMA itself reserved, and the memory above 4 GiB.
  void describeMemory(uint32_t umaMb) {
    uint64_t tolm = machine_.board().topOfLowMemory;
    uint64_t uma = uint64_t{umaMb} << 20;
    addResource(published::EFI_RESOURCE_SYSTEM_MEMORY, 0, tolm - uma);
    if (uma != 0) {
      addResource(published::EFI_RESOURCE_MEMORY_RESERVED, tolm - uma, uma);
    }
    if (machine_.board().memoryAbove4G != 0) {
      addResource(published::EFI_RESOURCE_SYSTEM_MEMORY, 0x100000000ull, machine_.board().memoryAbove4G);
    }
  }

  void addResource(uint32_t type, uint64_t start, uint64_t length) {
    void* hob = nullptr;
    if (published::EFI_ERROR(machine_.pei().createHob(published::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                                                      sizeof(EFI_HOB_RESOURCE_DESCRIPTOR), &hob))) {
      throw BenchError("no room in the HOB list for the memory the memory initialization found");
    }
    auto* resource = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
    resource->Owner = {};
    resource->ResourceType = type;
    resource->ResourceAttribute =
        published::EFI_RESOURCE_ATTRIBUTE_PRESENT | published::EFI_RESOURCE_ATTRIBUTE_INITIALIZED;
    resource->PhysicalStart = start;
    resource->ResourceLength = length;
  }

  // The table the flow calls is whatever instance the PPI database now holds.
  const BOARD_HOOK_PPI* locateHooks() {
    void* table = nullptr;
    if (published::EFI_ERROR(machine_.pei().locatePpi(&published::kBoardHookPpi, 0, nullptr, &table))) {
      return nullptr;
    }
    return static_cast<const BOARD_HOOK_PPI*>(table);
  }

  ModuleInterface& module() { return machine_.module(); }

  Machine& machine_;
  BootResult result_{};
};

}  // namespace

BootResult runBoot(Machine& machine) { return FlowRunner(machine).run(); }

}  // namespace sim
