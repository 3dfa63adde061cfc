// The SoC's chipset functions that the module programs: the host bridge (0:0.0), the
// chipset function 0:31.0 whose base-address registers place the fixed register
// blocks, and those blocks: pad configuration, power management, flash controller
// and the ACPI power-management I/O block.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/Clock.h"
#include "board/Board.h"
#include "bus/RegisterBlock.h"

namespace sim {

class Context;
class RangeSpace;

// Registers of the ACPI power-management I/O block, as offsets from its base.
namespace acpi {
constexpr uint32_t PM1_STS = 0x00;
constexpr uint32_t PM1_EN = 0x02;
constexpr uint32_t PM1_CNT = 0x04;
constexpr uint32_t PM_TMR = 0x08;
constexpr uint32_t GPE0_STS = 0x20;
constexpr uint32_t GPE0_EN = 0x28;
constexpr uint32_t ALT_EN = 0x30;
constexpr uint32_t ALT_STS = 0x34;
constexpr uint32_t STATUS_64 = 0x64;
constexpr uint32_t CONTROL_68 = 0x68;
constexpr uint32_t kSlpTypShift = 10;
constexpr uint32_t kSlpEn = 1u << 13;
constexpr uint32_t kPowerButtonStatus = 1u << 8;
}  // namespace acpi

// Registers of the chipset function 0:31.0.
namespace lpc {
constexpr uint32_t ACPI_IO_BAR = 0x40;
constexpr uint32_t PMC_BAR = 0x44;
constexpr uint32_t SECOND_IO_BAR = 0x48;
constexpr uint32_t PAD_BAR = 0x4C;
constexpr uint32_t LEGACY_BAR = 0x50;
constexpr uint32_t SPI_BAR = 0x54;
constexpr uint32_t FEF_BAR = 0x58;
constexpr uint32_t FED1C_BAR = 0xF0;
}  // namespace lpc

// The power-management block word that holds the wake and RTC power-loss bits.
constexpr uint32_t kPmConfiguration = 0x20;
// Its two failure statuses (bit 9 and bit 14) latch what went wrong before this boot
// and are cleared by writing one; a wake that finds either set is no resume.
constexpr uint32_t kPmConfigurationFailureStatus = 0x00004200;
// Power-management block word whose bits switch chipset functions off; a function
// switched off reads all ones in configuration space.
constexpr uint32_t kFunctionDisable = 0x34;
// Flash controller register whose bit 0 enables writes to the flash device.
constexpr uint32_t kSpiWriteControl = 0xFC;
// HPET general configuration register; bit 0 is the overall enable.
constexpr uint32_t kHpetBase = 0xFED00000;
constexpr uint32_t kHpetConfiguration = 0x10;
// Reset control port: bit 1 system reset, bit 2 starts the reset, bit 3 full reset.
constexpr uint16_t kResetControlPort = 0xCF9;

class Chipset {
 public:
  Chipset(Context& context, const Board& board);

  RegisterBlock& hostBridge() { return hostBridge_; }
  RegisterBlock& lpc() { return lpc_; }
  RegisterBlock& pads() { return pads_; }
  RegisterBlock& pmc() { return pmc_; }
  RegisterBlock& spi() { return spi_; }
  RegisterBlock& acpi() { return acpi_; }
  RegisterBlock& legacy() { return legacy_; }
  RegisterBlock& blockFed1C() { return blockFed1C_; }
  RegisterBlock& secondIo() { return secondIo_; }
  RegisterBlock& hpet() { return hpet_; }
  RegisterBlock& nmiControl() { return nmiControl_; }
  RegisterBlock& resetControl() { return resetControl_; }

 private:
  // A block that one base-address register of 0:31.0 places and enables.
  struct BarDecode {
    uint32_t barOffset;
    uint32_t enableBit;
    uint32_t baseMask;
    uint32_t size;
    RangeSpace* space;
    RegisterBlock* block;
  };
  void addBar(uint32_t offset, uint8_t width, const char* name, uint32_t reset, uint32_t enableBit, uint32_t baseMask,
              uint32_t size, RangeSpace* space, RegisterBlock* block);
  void remap(const BarDecode& bar, uint32_t value);

  // The ACPI block, whose timer takes the board's time to read: a read of PM_TMR
  // samples the count at its end.
  struct AcpiBlock : RegisterBlock {
    AcpiBlock(Context& context, uint64_t timerReadNs);
    std::optional<uint32_t> read(uint32_t offset, unsigned width, AccessNote& note) override;
    Context& context;
    uint64_t timerReadNs;
  };

  Context& context_;
  RegisterBlock hostBridge_;
  RegisterBlock lpc_;
  RegisterBlock pads_;
  RegisterBlock pmc_;
  RegisterBlock spi_;
  AcpiBlock acpi_;
  RegisterBlock legacy_;
  RegisterBlock blockFed1C_;
  RegisterBlock secondIo_;
  RegisterBlock hpet_;
  RegisterBlock nmiControl_;
  RegisterBlock resetControl_;
  std::vector<std::string> padNames_;
  std::vector<std::string> legacyNames_;
  Counter pmTimer_{kPmTimerHz};
};

}  // namespace sim
