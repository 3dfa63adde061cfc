/*
 * Builds the register blocks of the emulated chipset from a Board and attaches them to the PCI,
 * I/O and memory spaces of the Context. The constructor fills the blocks with their reset values,
 * then addBar() creates the base-address registers in the LPC function and places the blocks that
 * start enabled. From then on register accesses drive everything: reads of PM1_STS and PM_TMR
 * consult the context clock, writes to PM1_CNT or the reset control can start a shutdown, and
 * writes to a base-address register go through remap(). The callbacks capture `this`, so the
 * object must stay at its address while they can run.
 */
#include "devices/Chipset.h"

#include <cstdio>

#include "context/Context.h"

namespace sim {

namespace {

constexpr uint32_t kPadRegisterCount = 0x80;  // one configuration word every 16 bytes
constexpr uint32_t kResetControl60 = 0x60;    // in the second I/O block
constexpr uint32_t kGlobalResetBit = 1u << 30;

// Identity registers of a configuration-space header.
void addIdentity(RegisterBlock& config, uint16_t deviceId, uint8_t revision) {
  config.add({0x00, 2, "VID", kSocVendorId, 0});
  config.add({0x02, 2, "DID", deviceId, 0});
  config.add({0x04, 2, "CMD", 0});
  config.add({0x06, 2, "STS", 0, 0});
  config.add({0x08, 1, "RID", revision, 0});
}

}  // namespace

Chipset::Chipset(Context& context, const Board& board)
    : context_(context),
      hostBridge_("HOST", 0x1000),
      lpc_("LPC", 0x1000),
      pads_("PAD", 0x1000),
      pmc_("PMC", 0x1000),
      spi_("SPI", 0x200),
      acpi_(context, board.pmTimerReadNs),
      legacy_("LEGACY", 0x1000),
      blockFed1C_("FED1C", 0x1000),
      secondIo_("IO500", 0x100),
      hpet_("HPET", 0x400),
      nmiControl_("", 1),
      resetControl_("", 1) {
  addIdentity(hostBridge_, board.hostBridgeDeviceId, board.hostBridgeRevision);
  context.pci().add(0, 0, 0, hostBridge_);

  addIdentity(lpc_, board.chipsetDeviceId, board.chipsetRevision);
  context.pci().add(0, 31, 0, lpc_);

  // Reserving the full count keeps the strings from moving as the vector grows, since each
  // register is given a c_str() pointer into them. The last name, CONF[0x7f0], takes 12 bytes with
  // its terminator and fits the buffer.
  padNames_.reserve(kPadRegisterCount);
  for (uint32_t pad = 0; pad < kPadRegisterCount; pad++) {
    char name[16];
    std::snprintf(name, sizeof name, "CONF[0x%03x]", pad * 0x10);
    padNames_.emplace_back(name);
    pads_.add({pad * 0x10, 4, padNames_.back().c_str(), 0});
  }

  pmc_.add({0x08, 4, "PM_CONTROL_08", 0});
  pmc_.add({0x0C, 4, "ENGINE_STATUS", board.engine.pmcEngineStatus, 0});
  pmc_.add({kPmConfiguration, 4, "PM_CONFIGURATION", board.pmConfiguration, 0xFFFFFFFF, kPmConfigurationFailureStatus});
  pmc_.add({0x2C, 4, "ENGINE_MODE", board.engine.pmcEngineMode, 0});
  pmc_.add({kFunctionDisable, 4, "FUNC_DISABLE", board.functionDisable});
  pmc_.add({0xB0, 4, "PM_CONTROL_B0", 0});

  spi_.add({0x04, 4, "STATUS", 0, 0});
  spi_.add({0xB0, 4, "CONTROL_B0", 0});
  spi_.add({0xB4, 4, "STATUS_B4", 0, 0});
  spi_.add({kSpiWriteControl, 1, "WRITE_CONTROL", 0, 0x01});

  acpi_.add({acpi::PM1_STS, 2, "PM1_STS", board.pm1Status, 0, 0xFFFF});
  if (board.powerButtonAtNs) {
    uint64_t at = *board.powerButtonAtNs;
    // The button press appears at the first read at or after its time. `pressed` makes it happen
    // once, so a status bit the guest has since cleared does not come back on the next read.
    acpi_.liveValue(acpi::PM1_STS, [this, at, pressed = false]() mutable {
      if (!pressed && context_.clock().now() >= at) {
        acpi_.set(acpi::PM1_STS, acpi_.stored(acpi::PM1_STS) | acpi::kPowerButtonStatus);
        pressed = true;
      }
      return acpi_.stored(acpi::PM1_STS);
    });
  }
  acpi_.add({acpi::PM1_EN, 2, "PM1_EN", board.pm1Enable});
  // SLP_EN is an action, not stored: writing it enters the sleep state in SLP_TYP.
  acpi_.add({acpi::PM1_CNT, 4, "PM1_CNT", board.pm1Control, ~acpi::kSlpEn});
  acpi_.onWrite(acpi::PM1_CNT, [this](const RegisterWrite& w) {
    // The test uses the written value because SLP_EN is kept out of the stored one, where it could
    // not be seen.
    if ((w.written & acpi::kSlpEn) == 0) {
      return;
    }
    uint32_t type = (w.after >> acpi::kSlpTypShift) & 0x7;
    // Sleep type 0 is the working state here: the write is accepted and the guest runs on.
    if (type != 0) {
      context_.startShutdown(Outcome::PowerOff, "sleep type " + std::to_string(type) + " entered through PM1_CNT" +
                                                    (type == 7 ? " (S5, soft off)" : ""));
    }
  });
  acpi_.add({acpi::PM_TMR, 4, "PM_TMR", 0, 0});
  // runNs is the time the timer had already run when the emulated clock stood at zero. The mask
  // makes it a 24-bit counter that goes from 0xFFFFFF back to 0, so the guest has to allow for the
  // wrap when it subtracts two readings.
  acpi_.liveValue(acpi::PM_TMR, [this, runNs = board.pmTimerRunNs] {
    return static_cast<uint32_t>(pmTimer_.at(runNs + context_.clock().now()) & 0xFFFFFF);
  });
  acpi_.add({acpi::GPE0_STS, 4, "GPE0_STS", 0, 0, 0xFFFFFFFF});
  acpi_.add({acpi::GPE0_EN, 4, "GPE0_EN", 0});
  acpi_.add({acpi::ALT_EN, 4, "ALT_EN", 0});
  acpi_.add({acpi::ALT_STS, 4, "ALT_STS", 0, 0, 0xFFFFFFFF});
  acpi_.add({acpi::STATUS_64, 4, "STATUS_64", 0, 0});
  acpi_.add({acpi::CONTROL_68, 4, "CONTROL_68", 0});

  // The legacy block: two control words, the sixteen words at 0x40..0x5E, one byte at 0x80.
  legacy_.add({0x24, 2, "CONTROL_24", 0});
  legacy_.add({0x26, 2, "CONTROL_26", 0});
  // The loop below adds exactly sixteen names, (0x60 - 0x40) / 2, so the pointers given to the
  // registers stay valid as with the pad names.
  legacyNames_.reserve(16);
  for (uint32_t offset = 0x40; offset < 0x60; offset += 2) {
    char name[16];
    std::snprintf(name, sizeof name, "WORD_%02X", offset);
    legacyNames_.emplace_back(name);
    legacy_.add({offset, 2, legacyNames_.back().c_str(), 0});
  }
  legacy_.add({0x80, 1, "CONTROL_80", 0});
  blockFed1C_.add({0x00, 4, "CONTROL_00", 0});
  secondIo_.add({kResetControl60, 4, "RESET_CONTROL_60", 0});

  // The vendor ID is widened before the shift, so that an ID with its top bit set does not
  // overflow a signed int.
  hpet_.add({0x00, 4, "CAPABILITIES", (uint32_t{kSocVendorId} << 16) | 0xA201, 0});
  hpet_.add({kHpetConfiguration, 4, "CONFIGURATION", 0, 0x3});
  context.mmio().map(kHpetBase, 0x400, hpet_);

  nmiControl_.add({0x00, 1, "NMI_STATUS_CONTROL", 0, 0x0F});
  context.io().map(0x61, 1, nmiControl_);

  // A write that sets bit 2 starts the reset; bits 3 and 1 choose its kind. A full
  // reset while bit 30 of RESET_CONTROL_60 in the second I/O block is set is a global
  // reset.
  resetControl_.add({0x00, 1, "RESET_CONTROL", 0, 0x0E});
  resetControl_.onWrite(0x00, [this](const RegisterWrite& w) {
    if ((w.written & 0x04) == 0) {
      return;
    }
    bool global = (secondIo_.get(kResetControl60) & kGlobalResetBit) != 0;
    // Writing 0x04 gives a CPU reset, 0x06 a system reset and 0x0E a full or global one. Bit 3 is
    // tested first, so bit 1 makes no difference when both are set, and the global bit matters
    // only with bit 3.
    const char* kind = (w.written & 0x08) != 0   ? (global ? "global reset" : "full reset")
                       : (w.written & 0x02) != 0 ? "system reset"
                                                 : "CPU reset";
    context_.startShutdown(Outcome::Reset, std::string(kind) + " through port 0xCF9");
  });
  // Port 0xCF9 lies within the PCI configuration address ports 0xCF8 to 0xCFB, so the register is
  // handed to the PCI side instead of being mapped in the I/O space like port 0x61.
  context.pci().setResetControl(resetControl_);

  // The fixed blocks as the earlier boot stage placed them; a write to a
  // base-address register moves or disables its block.
  addBar(lpc::ACPI_IO_BAR, 2, "ACPI_IO_BAR", board.acpiIoBar, 0x2, 0xFF80, 0x80, &context.io(), &acpi_);
  addBar(lpc::PMC_BAR, 4, "PMC_BAR", board.pmcBar, 0x2, 0xFFFFF000, 0x1000, &context.mmio(), &pmc_);
  // With a reset value of 0 the enable bit is clear, so this block answers nowhere until the guest
  // writes a base with bit 1 set. The same holds for the legacy block, and for the FED1C block
  // with bit 0.
  addBar(lpc::SECOND_IO_BAR, 2, "SECOND_IO_BAR", 0, 0x2, 0xFF00, 0x100, &context.io(), &secondIo_);
  lpc_.add({lpc::SECOND_IO_BAR + 2, 2, "SECOND_IO_BAR_HIGH", 0, 0});
  addBar(lpc::PAD_BAR, 4, "PAD_BAR", board.padBar, 0x2, 0xFFFFF000, 0x1000, &context.mmio(), &pads_);
  addBar(lpc::LEGACY_BAR, 4, "LEGACY_BAR", 0, 0x2, 0xFFFFF000, 0x1000, &context.mmio(), &legacy_);
  addBar(lpc::SPI_BAR, 4, "SPI_BAR", board.spiBar, 0x2, 0xFFFFFE00, 0x200, &context.mmio(), &spi_);
  addBar(lpc::FEF_BAR, 4, "FEF_BAR", 0, 0x2, 0xFFFFF000, 0x1000, nullptr, nullptr);
  addBar(lpc::FED1C_BAR, 4, "FED1C_BAR", 0, 0x1, 0xFFFFF000, 0x1000, &context.mmio(), &blockFed1C_);
}

Chipset::AcpiBlock::AcpiBlock(Context& context, uint64_t timerReadNs)
    : RegisterBlock("ACPI", 0x80), context(context), timerReadNs(timerReadNs) {}

std::optional<uint32_t> Chipset::AcpiBlock::read(uint32_t offset, unsigned width, AccessNote& note) {
  // Applies to a read that covers the first byte of PM_TMR, even one that starts below it. Only
  // the part beyond the ordinary port cost is spent here: with 1000 ns against 400, another 600.
  // The comparison also keeps the unsigned subtraction from wrapping. The time passes before the
  // register is read, so the value returned includes it.
  if (offset <= acpi::PM_TMR && offset + width > acpi::PM_TMR && timerReadNs > cost::kIoPort) {
    context.spend(timerReadNs - cost::kIoPort);
  }
  return RegisterBlock::read(offset, width, note);
}

void Chipset::addBar(uint32_t offset, uint8_t width, const char* name, uint32_t reset, uint32_t enableBit,
                     uint32_t baseMask, uint32_t size, RangeSpace* space, RegisterBlock* block) {
  lpc_.add({offset, width, name, reset});
  // Without a block the register only holds its value, as FEF_BAR does, and nothing is mapped.
  if (block == nullptr) {
    return;
  }
  BarDecode bar{offset, enableBit, baseMask, size, space, block};
  // Applies the reset value at once, because the write callback alone would leave the block
  // unplaced until the guest's first write.
  remap(bar, reset);
  lpc_.onWrite(offset, [this, bar](const RegisterWrite& w) { remap(bar, w.after); });
}

void Chipset::remap(const BarDecode& bar, uint32_t value) {
  // The old range goes first, so a moved block does not answer at two addresses and a disabled one
  // answers nowhere. For PMC_BAR, 0xFED03002 has the enable bit 0x2 set and maps 0x1000 bytes at
  // 0xFED03000, while 0xFED03000 leaves the block unmapped.
  bar.space->unmap(*bar.block);
  if ((value & bar.enableBit) != 0) {
    bar.space->map(value & bar.baseMask, bar.size, *bar.block);
  }
}

}  // namespace sim
