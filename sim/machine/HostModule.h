// The module compiled into the bench: its functions are called through their own
// pointers.
#pragma once

#include <string>

#include "BoardHook.h"
#include "context/ModuleInterface.h"

namespace sim {

class HostModule final : public ModuleInterface {
 public:
  HostModule() : ModuleInterface(true) {}
  std::string description() const override { return "host build"; }
  EFI_STATUS entry(const EFI_PEI_SERVICES** services) override { return _ModuleEntryPoint(nullptr, services); }

 protected:
  uint64_t callWords(uint32_t, const Word*, size_t) override {
    throw BenchError("the host build's functions are called through their own pointers");
  }
};

}  // namespace sim
