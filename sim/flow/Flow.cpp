#include "flow/Flow.h"

#include <functional>

#include "BoardHook.h"
#include "Machine.h"
#include "pei/PeiFoundation.h"
#include "pi/Guids.h"

namespace sim {

namespace {

const EFI_PEI_PPI_DESCRIPTOR kEndOfPeiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gEfiPeiEndOfPeiPhasePpiGuid,
    nullptr,
};

class FlowRunner {
 public:
  explicit FlowRunner(Machine& machine) : machine_(machine) {}

  BootResult run() {
    try {
      step("entry", [&] { return _ModuleEntryPoint(nullptr, machine_.pei().services()); });
      const BOARD_HOOK_PPI* hooks = locateHooks();
      if (hooks == nullptr) {
        machine_.stop(Outcome::Halt, "no board hook table is installed, the flow cannot go on");
      }
      EFI_BOOT_MODE bootMode = machine_.board().bootMode;
      hook("PreMemoryInit", hooks->PreMemoryInit, [&] { return hooks->PreMemoryInit(); });
      hook("EarlyPlatformInit", hooks->EarlyPlatformInit, [&] { return hooks->EarlyPlatformInit(); });
      hook("PostMemoryInit", hooks->PostMemoryInit, [&] { return hooks->PostMemoryInit(&bootMode); });
      hook("BuildPlatformHobs", hooks->BuildPlatformHobs, [&] { return hooks->BuildPlatformHobs(&bootMode); });
      step("End of PEI", [&] { return machine_.pei().installPpi(&kEndOfPeiDescriptor, "flow"); });
      result_.outcome = Outcome::Handoff;
    } catch (const BootStop& stop) {
      result_.outcome = stop.outcome;
      result_.detail = stop.detail;
      if (!result_.steps.empty() && !result_.steps.back().status) {
        result_.steps.back().endNs = machine_.clock().now();
      }
    }
    return std::move(result_);
  }

 private:
  void step(const char* name, const std::function<EFI_STATUS()>& body) {
    machine_.note(Space::Bench, "step", name);
    result_.steps.push_back({name, std::nullopt, machine_.clock().now(), 0, {}});
    EFI_STATUS status = body();
    result_.steps.back().status = status;
    result_.steps.back().endNs = machine_.clock().now();
  }

  template <typename Slot>
  void hook(const char* name, Slot slot, const std::function<EFI_STATUS()>& body) {
    if (slot == nullptr) {
      result_.steps.push_back({name, std::nullopt, machine_.clock().now(), machine_.clock().now(), "slot empty"});
      return;
    }
    step(name, body);
  }

  // The table the flow calls is whatever instance the PPI database now holds.
  const BOARD_HOOK_PPI* locateHooks() {
    void* table = nullptr;
    if (EFI_ERROR(machine_.pei().locatePpi(&gBoardHookPpiGuid, 0, nullptr, &table))) {
      return nullptr;
    }
    return static_cast<const BOARD_HOOK_PPI*>(table);
  }

  Machine& machine_;
  BootResult result_{};
};

}  // namespace

BootResult runBoot(Machine& machine) { return FlowRunner(machine).run(); }

}  // namespace sim
