#include "BoardCheck.h"

#include "base/Text.h"
#include "board/BoardFile.h"
#include "bus/PciSpace.h"
#include "context/Context.h"
#include "devices/I2c.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"

namespace sim {

namespace {

constexpr const char* kI2cFaultKey = "faults.i2c_stop_acknowledging";
constexpr const char* kPciFaultKey = "faults.pci_all_ones";
constexpr const char* kAllocationKey = "faults.fail_allocation";
constexpr const char* kAllocationSizeKey = "faults.fail_allocation_size";
constexpr const char* kServiceKey = "faults.fail_service";
constexpr const char* kAbsentVariablesKey = "variables.absent";

[[noreturn]] void refuse(const Board& board, const std::string& key, const std::string& problem) {
  SettingOrigin origin = settingOrigin(board, key);
  refuseSetting(origin.where, origin.key, problem);
}

std::string pciName(uint32_t function) {
  return std::to_string(function >> 20) + ":" + std::to_string((function >> 15) & 0x1F) + "." +
         std::to_string((function >> 12) & 7);
}

// The devices on one I2C bus, for the message about an address where none is.
std::string devicesOn(Machine& machine, uint8_t bus) {
  std::string list;
  for (const I2cControllers::TargetBytes& target : machine.i2c().targetBytes()) {
    if (target.bus == bus) {
      list += (list.empty() ? "" : ", ") + hex(target.address, 2);
    }
  }
  return list.empty() ? "none" : list;
}

}  // namespace

void checkBoard(const Board& board) {
  // GDTR's limit is the offset of the GDT's last byte: a table whose last byte lies past
  // 4 GiB is none a 32-bit processor can read. Checked once both keys are applied, so
  // that neither is judged against the other's default.
  if (uint64_t last = uint64_t{board.gdtr.Base} + board.gdtr.Limit; last > 0xFFFFFFFF) {
    std::string key = board.settingOrigins.count("gdt.base") != 0 ? "gdt.base" : "gdt.limit";
    refuse(board, key,
           "the GDT at " + hex(board.gdtr.Base, 8) + " with limit " + hex(board.gdtr.Limit) + " ends at " + hex(last) +
               ", past 4 GiB");
  }
  if (board.pmic.identity && board.pmic.type == PmicType::None) {
    refuse(board, "pmic.identity", "the board has no PMIC (pmic.type = none)");
  }
  if (board.pmic.revision && board.pmic.type != PmicType::Type1) {
    refuse(board, "pmic.revision",
           board.pmic.type == PmicType::None
               ? std::string("the board has no PMIC (pmic.type = none)")
               : "a type-" + std::to_string(static_cast<int>(board.pmic.type)) +
                     " PMIC has no revision register (its revision is part of pmic.identity)");
  }
  if (board.pmic.opsHob && board.pmic.opsHob->otherDriver && board.pmic.type == PmicType::None) {
    refuse(board, "pmic.ops_hob", "another module's PMIC driver needs a PMIC on bus 4 (pmic.type = none)");
  }
  for (const Board::AbsentVariable& absent : board.absentVariables) {
    std::string held;
    bool back = false;
    for (const VariableSpec& v : board.variables) {
      held += (held.empty() ? "\"" : ", \"") + narrow(v.name) + "\"";
      back = back || narrow(v.name) == absent.name;
    }
    // The keys of a file are applied in name order, not line order: a variable key
    // may come after variables.absent and put the variable back.
    if (back) {
      refuseSetting(absent.where, kAbsentVariablesKey,
                    "\"" + absent.name + "\" cannot be absent: another key of the board gives it a value");
    }
    // Taking out what is not there changes nothing: the boot would be the board's
    // own, not the boot without the variable that the setting asks for.
    if (!absent.held) {
      refuseSetting(absent.where, kAbsentVariablesKey,
                    "the board's store holds no \"" + absent.name + "\" to take out (it holds " +
                        (held.empty() ? std::string("no variable") : held) + ")");
    }
  }
  // The hardware without the faults in front of it: what the faults must find.
  Board bare = board;
  bare.pciAllOnes.clear();
  bare.i2c.faults.clear();
  try {
    Machine machine(bare);
    for (uint32_t function : board.pciAllOnes) {
      if (machine.context().pci().function(function >> 20, (function >> 15) & 0x1F, (function >> 12) & 7) == nullptr) {
        refuse(board, kPciFaultKey, "the board has no PCI function " + pciName(function));
      }
    }
    for (const I2cBoardFault& fault : board.i2c.faults) {
      if (fault.stopAcknowledgingFrom && machine.i2c().bus(fault.bus).target(fault.address) == nullptr) {
        refuse(board, kI2cFaultKey,
               "no device at " + std::to_string(fault.bus) + ":" + hex(fault.address, 2) + " (bus " +
                   std::to_string(fault.bus) + " has " + devicesOn(machine, fault.bus) + ")");
      }
    }
  } catch (const UnfitSetting& error) {
    refuse(board, error.key, error.what());
  }
}

std::vector<std::string> unusedSettings(const Board& board, Machine& machine) {
  std::vector<std::string> unused;
  auto neverUsed = [&](const std::string& key, const std::string& why) {
    SettingOrigin origin = settingOrigin(board, key);
    unused.push_back(origin.where + ": key '" + origin.key + "': never used: " + why);
  };
  const ServiceFaultLayer& services = machine.pei().faults();
  for (const ServiceFault& fault : board.serviceFaults.calls) {
    uint32_t made = services.calls(fault.service);
    if (fault.call > made) {
      // An allocation fault may come from either key; the line is that of the key used.
      bool allocationKey = fault.service == Service::Allocation && board.settingOrigins.contains(kAllocationKey);
      neverUsed(allocationKey ? kAllocationKey : kServiceKey,
                "the boot made " + std::to_string(made) +
                    (fault.service == Service::Allocation ? std::string(" allocations")
                                                          : std::string(" calls of ") + serviceName(fault.service)) +
                    ", numbered 1 to " + std::to_string(made));
    }
  }
  if (std::optional<uint32_t> size = board.serviceFaults.allocationSizeInBytes) {
    // The fault layer notes each allocation it fails, with its size.
    std::string injected = hex(*size) + " bytes) fails with";
    uint64_t failed = machine.trace().count([&](const TraceEntry& e) {
      return e.space == Space::Bench && e.detail.find(injected) != std::string_view::npos;
    });
    if (failed == 0) {
      neverUsed(kAllocationSizeKey, "no allocation of the boot asked for " + std::to_string(*size) + " bytes");
    }
  }
  machine.i2c().sync();
  for (const I2cBoardFault& fault : board.i2c.faults) {
    const I2cTarget* target = machine.i2c().bus(fault.bus).target(fault.address);
    if (!fault.stopAcknowledgingFrom || target == nullptr) {
      continue;
    }
    uint32_t bytes = target->bytes();
    if (bytes < *fault.stopAcknowledgingFrom) {
      neverUsed(kI2cFaultKey, "the device at " + std::to_string(fault.bus) + ":" + hex(fault.address, 2) + " saw " +
                                  std::to_string(bytes) + " bytes, not byte " +
                                  std::to_string(*fault.stopAcknowledgingFrom));
    }
  }
  return unused;
}

}  // namespace sim
