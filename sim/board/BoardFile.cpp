#include "board/BoardFile.h"

#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>

#include "InputFile.h"
#include "SetupConfig.h"
#include "Text.h"
#include "board/KeyRules.h"
#include "bus/PciSpace.h"
#include "cpu/Cpu.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"

namespace sim {

namespace {

// The "Setup" variable, created all zero at its usual size when a key first needs it.
std::vector<uint8_t>& setupData(Board& board) {
  if (findVariable(board, u"Setup", published::kSetupVariableVendor) == nullptr) {
    board.variables.push_back({u"Setup", published::kSetupVariableVendor, std::vector<uint8_t>(kSetupConfigSize, 0)});
  }
  return findVariable(board, u"Setup", published::kSetupVariableVendor)->data;
}

void setSetupBytes(Board& board, uint32_t offset, uint64_t value, uint32_t width, const ValueOrigin& origin) {
  std::vector<uint8_t>& data = setupData(board);
  if (offset + width > data.size()) {
    origin.fail("beyond the " + std::to_string(data.size()) + " bytes of \"Setup\" (see variables.setup_size)");
  }
  for (uint32_t i = 0; i < width; i++) {
    data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void changeRecord(Board& board, uint32_t offset, uint64_t value, uint32_t width) {
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < width; i++) {
    bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  board.recordChanges.push_back({offset, std::move(bytes)});
}

// The fields of "Setup" by the names the module gives them.
struct SetupField {
  const char* name;
  uint16_t offset;
  uint32_t width;
};
const SetupField kSetupFields[] = {
    {"cmos_index16_value", kSetupCmosIndex16Value, 1},
    {"cmos_index13_base", kSetupCmosIndex13Base, 1},
    {"cmos_index13_no_high_bit", kSetupCmosIndex13NoHighBit, 1},
    {"power_event_check_off", kSetupPowerEventCheckOff, 1},
    {"cmos_index15_value", kSetupCmosIndex15Value, 1},
    {"cmos_index10_value", kSetupCmosIndex10Value, 1},
    {"cmos_index12_value", kSetupCmosIndex12Value, 1},
    {"device2_control_allowed", kSetupDevice2ControlAllowed, 1},
    {"device2_control_mode", kSetupDevice2ControlMode, 1},
    {"device2_control_range", kSetupDevice2ControlRange, 1},
    {"policy_byte_1c", kSetupPolicyByte1C, 1},
    {"device2_control_field", kSetupDevice2ControlField, 1},
    {"policy_byte_27", kSetupPolicyByte27, 1},
    {"policy_byte_28", kSetupPolicyByte28, 1},
    {"port_a0_updates_off", kSetupPortA0UpdatesOff, 1},
    {"hpet_enable", kSetupHpetEnable, 1},
    {"smbus_device_bits", kSetupSmbusDeviceBits, 1},
    {"feature_flag", kSetupFeatureFlag, 1},
    {"policy_byte_1e", kSetupPolicyByte1E, 1},
    {"chipset_config_byte_31", kSetupChipsetConfigByte31, 1},
    {"record_byte_d6", kSetupRecordByteD6, 1},
    {"sideband_sequences", kSetupSidebandSequences, 1},
    {"sideband_buffer_kib", kSetupSidebandBufferKiB, 2},
    {"sideband_mode", kSetupSidebandMode, 1},
    {"pcd_token12", kSetupPcdToken12, 1},
    {"pm_block_bit4", kSetupPmBlockBit4, 1},
    {"platform_variant", kSetupPlatformVariant, 1},
};

const std::vector<KeyRule>& keyRules() {
  static const std::vector<KeyRule> rules = {
      {"board.name", "a name for the report",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.name = text(n, o); }},
      {"board.description", "one line on the situation the board describes",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.description = text(n, o); }},
      {"boot.mode", "normal, s3, s4, recovery or flash-update: the boot mode the PEI Foundation reports",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.bootMode = choice<EFI_BOOT_MODE>(n, o,
                                            {{"normal", 0x00},
                                             {"s3", published::BOOT_ON_S3_RESUME},
                                             {"s4", 0x05},
                                             {"recovery", published::BOOT_IN_RECOVERY_MODE},
                                             {"flash-update", published::BOOT_ON_FLASH_UPDATE}});
       }},
      {"wake.pm1_sts", "PM1_STS at power-on (0x0100 the power button, 0x8000 wake)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pm1Status = integerOf<uint16_t>(n, o); }},
      {"wake.power_button_ms", "the power button is pressed this long after power-on",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.powerButtonAtNs = integer(n, o, 3'600'000) * 1'000'000;
       }},
      {"wake.pm1_cnt", "PM1_CNT at power-on (SLP_TYP in bits 12..10: 5 S3, 6 S4)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pm1Control = integerOf<uint32_t>(n, o); }},
      {"wake.pm_configuration",
       "the power-management block word at 0xFED03020 (bit 2: the RTC lost power; bits 9 and 14: failure statuses, "
       "cleared by writing one)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmConfiguration = integerOf<uint32_t>(n, o); }},
      {"pmic.type", "1, 5, 6 or none: the PMIC on I2C bus 4",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.pmic.type = choice<PmicType>(
             n, o, {{"1", PmicType::Type1}, {"5", PmicType::Type5}, {"6", PmicType::Type6}, {"none", PmicType::None}});
       }},
      {"pmic.identity", "the identification register (type 1: 0x00, 0x2B or 0x1F)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmic.identity = integerOf<uint8_t>(n, o); }},
      {"pmic.revision", "the revision register of a type-1 PMIC",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmic.revision = integerOf<uint8_t>(n, o); }},
      {"pmic.registers.", "pmic.registers.0xNN: a register of the PMIC at power-on",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         auto reg = static_cast<uint8_t>(keyNumber(o.key.substr(std::strlen("pmic.registers.")), o, 0xFF));
         b.pmic.registers[reg] = integerOf<uint8_t>(n, o);
       }},
      {"pmic.conversion_us", "how long a battery-voltage conversion of types 1 and 6 takes",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.pmic.conversionNs = integer(n, o, 60'000'000) * 1000;
       }},
      {"pmic.conversion_never_ends", "a conversion that never finishes",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmic.conversionNeverEnds = boolean(n, o); }},
      {"pmic.detection_ms", "how long the charging-source detection of type 5 takes",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.pmic.detectionNs = integer(n, o, 600'000) * 1'000'000;
       }},
      {"pmic.detection_never_ends", "a charging-source detection that never finishes",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmic.detectionNeverEnds = boolean(n, o); }},
      {"pmic.ops_hob", "1, 5, 6 or none: the type whose table another module publishes in PMIC_OPS_HOB",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         PmicType type = choice<PmicType>(
             n, o, {{"1", PmicType::Type1}, {"5", PmicType::Type5}, {"6", PmicType::Type6}, {"none", PmicType::None}});
         if (type == PmicType::None) {
           b.pmic.opsHob.reset();
         } else {
           b.pmic.opsHob = PmicOpsHobBoard{type, b.pmic.opsHob ? b.pmic.opsHob->truncated : false};
         }
       }},
      {"pmic.ops_hob_truncated", "the published table is one slot short of a whole table",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         if (!b.pmic.opsHob) {
           o.fail("needs pmic.ops_hob first");
         }
         b.pmic.opsHob->truncated = boolean(n, o);
       }},
      {"battery.mv", "the battery voltage at power-on, in millivolts",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.pmic.battery.millivolts = static_cast<uint32_t>(integer(n, o, 5000));
       }},
      {"battery.full_mv", "the voltage at which charging stops",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.pmic.battery.fullMillivolts = static_cast<uint32_t>(integer(n, o, 5000));
       }},
      {"battery.empty_mv", "the voltage the fuel gauge reports as 0 %",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.pmic.battery.emptyMillivolts = static_cast<uint32_t>(integer(n, o, 5000));
       }},
      {"battery.charge_mv_per_s", "how fast the voltage rises while a source is plugged",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.pmic.battery.chargeMillivoltsPerSecond = static_cast<uint32_t>(integer(n, o, 5000));
       }},
      {"charger.source", "the charging-source code (0 none; 1..5 sources that charge; 6, 7 others)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.pmic.chargingSource = static_cast<uint8_t>(integer(n, o, kLastSourceCode));
       }},
      {"charger.external", "the separate charger at I2C bus 0 address 0x6B is fitted",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pmic.externalCharger = boolean(n, o); }},
      {"memory.tolm", "top of low memory (PCI 0:2.0 register 0x70)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.topOfLowMemory = integerOf<uint32_t>(n, o); }},
      {"memory.above_4g", "bytes of memory above 4 GiB",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.memoryAbove4G = integer(n, o, 1ull << 40); }},
      {"setup.", "setup.0xNNN: one \"Setup\" byte; setup.<field>: a field by its name (see docs/boards.md)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         std::string suffix = o.key.substr(std::strlen("setup."));
         std::vector<std::string> fields;
         for (const SetupField& field : kSetupFields) {
           if (suffix == field.name) {
             setSetupBytes(b, field.offset, integer(n, o, field.width == 2 ? 0xFFFF : 0xFF), field.width, o);
             return;
           }
           fields.push_back(field.name);
         }
         if (!std::isdigit(static_cast<unsigned char>(suffix[0]))) {
           o.fail("\"Setup\" has no field '" + suffix + "'" + didYouMean(suffix, fields));
         }
         setSetupBytes(b, static_cast<uint32_t>(keyNumber(suffix, o, kSetupVariableSize)), integerOf<uint8_t>(n, o), 1,
                       o);
       }},
      {"variables.setup_size", "the size of the \"Setup\" variable in bytes (more than 700 cannot be read)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { setupData(b).resize(integer(n, o, 0x10000), 0); }},
      {"variables.setup", "false: there is no \"Setup\" variable",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         if (boolean(n, o)) {
           setupData(b);
         } else {
           std::erase_if(b.variables, [](const VariableSpec& v) { return v.name == u"Setup"; });
         }
       }},
      {"variables.memceil", "the \"MemCeil.\" variable, a u32 memory ceiling, or its bytes in hex",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         if (n.is_string()) {
           setVariable(b, u"MemCeil.", published::kGlobalVariableVendor, hexBytes(n, o));
           return;
         }
         auto ceiling = integerOf<uint32_t>(n, o);
         setVariable(b, u"MemCeil.", published::kGlobalVariableVendor,
                     {static_cast<uint8_t>(ceiling), static_cast<uint8_t>(ceiling >> 8),
                      static_cast<uint8_t>(ceiling >> 16), static_cast<uint8_t>(ceiling >> 24)});
       }},
      {"variables.memory_type_information", "the \"MemoryTypeInformation\" variable as hex bytes",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         setVariable(b, u"MemoryTypeInformation", published::kMemoryTypeInformation, hexBytes(n, o));
       }},
      {"variables.absent",
       "a list of names of variables the board's store holds (\"Setup\", \"MemCeil.\", ...): taken out of it",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The variables the module reads, and any other the board's store holds.
         std::vector<std::string> known = {"Setup", "MemCeil.", "MemoryTypeInformation"};
         for (const VariableSpec& v : b.variables) {
           known.push_back(narrow(v.name));
         }
         for (const std::string& name : textList(n, o, "variable names")) {
           if (std::find(known.begin(), known.end(), name) == known.end()) {
             o.fail("no variable is named '" + name + "'" + didYouMean(name, known));
           }
           bool held = std::erase_if(b.variables, [&](const VariableSpec& v) { return narrow(v.name) == name; }) != 0;
           b.absentVariables.push_back({name, o.where(), held});
         }
       }},
      {"flash.digest", "good, bad or missing: the digest record behind the marker",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.flash.digest = choice<FlashBoard::Digest>(n, o,
                                                     {{"good", FlashBoard::Digest::Good},
                                                      {"bad", FlashBoard::Digest::Bad},
                                                      {"missing", FlashBoard::Digest::Missing}});
       }},
      {"flash.marker_offset", "where the marker begins, from 0xFFFE0058 (0..0x3FF)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.flash.markerOffset = static_cast<uint32_t>(integer(n, o, 0x3FF));
       }},
      {"flash.seed", "the seed of the generated flash content",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.flash.seed = integerOf<uint32_t>(n, o); }},
      {"flash.file", "a 3 MiB flash image to boot from instead of the generated one",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         std::filesystem::path path = text(n, o);
         if (path.is_relative()) {
           path = o.folder / path;
         }
         // The size is known before anything is read: a device such as /dev/zero
         // never ends.
         constexpr uintmax_t kFlashBytes = 0x300000;
         try {
           if (uintmax_t size = requireReadableFile(path.string()); size != kFlashBytes) {
             o.fail(path.string() + " holds " + std::to_string(size) + " bytes, not the 3 MiB of the flash");
           }
           std::string content = readInputFile(path.string(), kFlashBytes);
           b.flash.image = std::make_shared<std::vector<uint8_t>>(content.begin(), content.end());
         } catch (const InputFileError& error) {
           o.fail(error.what());
         }
       }},
      {"engine.present", "the engine device at PCI 0:26.0 is there",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.engine.present = boolean(n, o); }},
      {"engine.uma_kb", "the UMA size the engine asks for, in KiB",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.engine.umaKb = integerOf<uint16_t>(n, o); }},
      {"engine.action", "the action the engine asks for after the init-done message (1, 2, 6 reset)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.engine.requestedAction = static_cast<uint8_t>(integer(n, o, 7));
       }},
      {"engine.fails", "none, before-size or after-message: when the engine reports a failure",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         std::string when = choice<std::string>(
             n, o, {{"none", "none"}, {"before-size", "before-size"}, {"after-message", "after-message"}});
         b.engine.failsBeforeSize = when == "before-size";
         b.engine.failsAfterMessage = when == "after-message";
       }},
      {"engine.never_answers", "true, false, size or message: what the engine never answers (true: both)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         std::string what = n.is_boolean() ? (boolean(n, o) ? "both" : "none")
                                           : choice<std::string>(n, o, {{"size", "size"}, {"message", "message"}});
         b.engine.neverAnswersSize = what == "both" || what == "size";
         b.engine.neverAnswersMessage = what == "both" || what == "message";
       }},
      {"engine.boot_status", "register 0x50 of the engine (bit 1: volumes in memory, bits 31..19 where)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.engine.bootStatus = integerOf<uint32_t>(n, o); }},
      {"handoff.present", "another module published HANDOFF_INFO_PPI",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         if (boolean(n, o)) {
           b.handoffDisplacement = b.handoffDisplacement.value_or(0);
         } else {
           b.handoffDisplacement.reset();
         }
       }},
      {"handoff.displacement", "the volume displacement in HANDOFF_INFO_PPI (implies handoff.present)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.handoffDisplacement = integerOf<uint32_t>(n, o); }},
      {"record.platform_class", "PlatformClass, changed by another module between the pre-memory hooks",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { changeRecord(b, 0xF0, integerOf<uint8_t>(n, o), 1); }},
      {"record.board_id", "BoardId, changed between the pre-memory hooks",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { changeRecord(b, 0x02, integerOf<uint8_t>(n, o), 1); }},
      {"record.board_rev", "BoardRev, changed between the pre-memory hooks",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { changeRecord(b, 0x03, integerOf<uint8_t>(n, o), 1); }},
      {"record.smbus_table_select", "SmbusTableSelect, changed between the pre-memory hooks",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         changeRecord(b, 0x04, integerOf<uint32_t>(n, o), 4);
       }},
      {"mtrr.variable_count", "the variable MTRRs the processor has (IA32_MTRRCAP VCNT)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The variable pairs start at 0x200 and end below the fixed ranges at 0x250.
         auto count = static_cast<uint8_t>(integer(n, o, 40));
         bool fixed = (b.msrs[0xFE] & 0x100) != 0;
         // Only the old pairs go: the cache-as-RAM control 0x2E0 and the default type
         // 0x2FF lie in the same MSR range.
         for (uint32_t msr = 0x200; msr < 0x200 + 2 * (b.msrs[0xFE] & 0xFF); msr++) {
           b.msrs.erase(msr);
         }
         addMtrrs(b, count, fixed);
       }},
      {"mtrr.fixed", "the processor has the fixed-range MTRRs",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         addMtrrs(b, static_cast<uint8_t>(b.msrs[0xFE] & 0xFF), boolean(n, o));
         if ((b.msrs[0xFE] & 0x100) == 0) {
           for (const FixedRangeMtrr& fixed : kFixedRangeMtrrs) {
             b.msrs.erase(fixed.msr);
           }
         }
       }},
      {"cpu.mtrr_feature", "CPUID leaf 1 reports MTRRs (EDX bit 12)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         CpuidLeaf& leaf = b.cpuid[1];
         leaf.edx = boolean(n, o) ? (leaf.edx | 0x1000) : (leaf.edx & ~0x1000u);
       }},
      {"cpu.max_extended_leaf", "the largest extended CPUID leaf",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.cpuid[0x80000000].eax = integerOf<uint32_t>(n, o);
       }},
      {"cpu.tsc_hz", "the time-stamp counter frequency (1 MHz to 10 GHz)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The delays count TSC ticks: a counter that never advances never ends one.
         uint64_t hz = integer(n, o, 10'000'000'000);
         if (hz < 1'000'000) {
           o.fail("a time-stamp counter of " + std::to_string(hz) + " Hz: it runs at 1 MHz at least");
         }
         b.tscHz = hz;
       }},
      {"rtc.update_us", "how long after power-on the RTC reports an update in progress",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.rtc.updateInProgressNs = integer(n, o, 10'000'000) * 1000;
       }},
      {"rtc.stuck", "the RTC never leaves its update cycle",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.rtc.stuck = boolean(n, o); }},
      {"rtc.power_lost", "the RTC lost power (bit 2 of 0xFED03020)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.pmConfiguration = boolean(n, o) ? (b.pmConfiguration | 0x4) : (b.pmConfiguration & ~0x4u);
       }},
      {"gdt.base", "where the earlier stage's GDT lies (at 0xFE000000 or above: relocated at the end of PEI)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.gdtr.Base = integerOf<uint32_t>(n, o); }},
      {"gdt.limit", "the GDT limit (a GDT larger than 64 bytes stays where it is)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.gdtr.Limit = integerOf<uint16_t>(n, o); }},
      {"smbus.identification", "the identification byte of the SMBus device at 0x69",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.smbus.identification = integerOf<uint8_t>(n, o); }},
      {"smbus.block_bytes", "how many bytes the SMBus device's block (command 0x00) holds (32; up to 255)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.smbus.block.resize(integer(n, o, 255), 0); }},
      {"smbus.present", "the SMBus device at 0x69 answers",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.smbus.present = boolean(n, o); }},
      {"smbus.checks_pec", "the SMBus device at 0x69 checks for a packet error code and refuses a transfer with one",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.smbus.checksPec = boolean(n, o); }},
      {"semaphore.grant_after_polls", "the bus-4 semaphore is granted after this many polls",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.messageBus.semaphoreGrantAfterPolls = integerOf<uint32_t>(n, o);
       }},
      {"semaphore.never_granted", "the other master never gives bus 4 up",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.messageBus.semaphoreNeverGranted = boolean(n, o); }},
      {"semaphore.other_master_us",
       "the other master of bus 4 takes the bus for this many microseconds each time the host releases it (0: never)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.messageBus.otherMasterBusUs = integerOf<uint32_t>(n, o);
       }},
      {"ppis.variables", "the variable service is installed",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.variablePpi = boolean(n, o); }},
      {"ppis.stall", "the stall service is installed",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.stallPpi = boolean(n, o); }},
      {"ppis.pcd", "the PCD database is installed",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.pcdPpi = boolean(n, o); }},
      {"ppis.smbus", "the SMBus service is installed after EarlyPlatformInit",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.smbusPpi = boolean(n, o); }},
      {"ppis.earlier_board_hook", "an earlier module installed the board hook PPI",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.earlierBoardHook = boolean(n, o); }},
      // Service failures: one layer for every service the module calls.
      {"faults.fail_allocation",
       "the Nth pool or page allocation fails (0: none); the same as \"allocation@N\" in faults.fail_service",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         if (uint32_t call = integerOf<uint32_t>(n, o); call != 0) {
           b.serviceFaults.fail(Service::Allocation, call);
         }
       }},
      {"faults.fail_allocation_size", "every allocation of this many bytes fails",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.serviceFaults.allocationSizeInBytes = integerOf<uint32_t>(n, o);
       }},
      {"faults.fail_service",
       "a list of \"SERVICE@N\" or \"SERVICE@N=STATUS\": the module's Nth call of the service fails (with the "
       "service's own failure status, or STATUS)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         for (const std::string& entry : textList(n, o, "\"SERVICE@N\" or \"SERVICE@N=STATUS\"")) {
           size_t at = entry.find('@');
           size_t equals = entry.find('=', at == std::string::npos ? 0 : at);
           std::optional<Service> service = serviceNamed(entry.substr(0, at));
           if (at == std::string::npos || !service) {
             o.fail("'" + entry + "' is not SERVICE@N with SERVICE one of " + serviceNames());
           }
           auto call = static_cast<uint32_t>(keyNumber(entry.substr(at + 1, equals - at - 1), o, 0xFFFFFFFF));
           if (call == 0) {
             o.fail("'" + entry + "': calls are counted from 1");
           }
           std::optional<EFI_STATUS> status;
           if (equals != std::string::npos) {
             status = static_cast<EFI_STATUS>(keyNumber(entry.substr(equals + 1), o, 0xFFFFFFFF));
           }
           b.serviceFaults.fail(*service, call, status);
         }
       }},
      {"faults.i2c_stop_acknowledging",
       "a list of \"BUS:ADDRESS\" or \"BUS:ADDRESS@N\": the device stops acknowledging (from its Nth byte)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         for (const std::string& entry : textList(n, o, "\"BUS:ADDRESS\" or \"BUS:ADDRESS@N\"")) {
           size_t colon = entry.find(':');
           size_t at = entry.find('@');
           if (colon == std::string::npos) {
             o.fail("'" + entry + "' is not BUS:ADDRESS");
           }
           auto bus = static_cast<uint8_t>(keyNumber(entry.substr(0, colon), o, 4));
           auto address = static_cast<uint8_t>(keyNumber(entry.substr(colon + 1, at - colon - 1), o, 0x7F));
           std::optional<uint32_t> from = 1;
           if (at != std::string::npos) {
             from = static_cast<uint32_t>(keyNumber(entry.substr(at + 1), o, 0xFFFFFFFF));
           }
           b.i2c.faults.push_back({bus, address, from, std::nullopt});
         }
       }},
      {"faults.i2c_enable_status_stuck",
       "a list of I2C bus numbers: the controller's enable status keeps its power-on value whatever its enable bit",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         for (const std::string& entry : textList(n, o, "I2C bus numbers")) {
           b.i2c.functions[keyNumber(entry, o, 4) + 1].enableStatusStuck = true;
         }
       }},
      {"faults.pci_all_ones", "a list of \"BUS:DEVICE.FUNCTION\": the function's configuration space reads all ones",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         for (const std::string& entry : textList(n, o, "\"BUS:DEVICE.FUNCTION\"")) {
           size_t colon = entry.find(':');
           size_t dot = entry.find('.', colon == std::string::npos ? 0 : colon);
           if (colon == std::string::npos || dot == std::string::npos) {
             o.fail("'" + entry + "' is not BUS:DEVICE.FUNCTION");
           }
           auto bus = static_cast<uint32_t>(keyNumber(entry.substr(0, colon), o, 63));
           auto device = static_cast<uint32_t>(keyNumber(entry.substr(colon + 1, dot - colon - 1), o, 31));
           auto function = static_cast<uint32_t>(keyNumber(entry.substr(dot + 1), o, 7));
           b.pciAllOnes.push_back(pciAddress(bus, device, function, 0));
         }
       }},
      {"hobs.corrupt", "none, zero-length or past-end: a broken HOB right after the handoff HOB",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.hobCorruption = choice<Board::HobCorruption>(n, o,
                                                        {{"none", Board::HobCorruption::None},
                                                         {"zero-length", Board::HobCorruption::ZeroLength},
                                                         {"past-end", Board::HobCorruption::PastEnd}});
       }},
      {"limits.virtual_seconds", "the virtual time after which the boot counts as hung (at least 1)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         uint64_t seconds = integer(n, o, 86'400);
         if (seconds == 0) {
           o.fail("a boot needs at least 1 second of virtual time");
         }
         b.virtualTimeLimitNs = seconds * 1'000'000'000;
       }},
      {"bench.strict", "an access nothing decodes stops the bench (tests) instead of reading all ones",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { b.strict = boolean(n, o); }},
  };
  return rules;
}

const KeyRule* ruleFor(const std::string& key) {
  for (const KeyRule& rule : keyRules()) {
    std::string name = rule.name;
    if (name.back() == '.' ? key.size() > name.size() && key.compare(0, name.size(), name) == 0 : key == name) {
      return &rule;
    }
  }
  return nullptr;
}

// "no such key", with the key a typo meant: a key of a prefix rule keeps its suffix
// (pmic.registrs.0x2F, pmic.registers.0x2F).
std::string noSuchKey(const std::string& key) {
  std::vector<std::string> names;
  for (const KeyRule& rule : keyRules()) {
    std::string name = rule.name;
    names.push_back(name.back() == '.' ? name + key.substr(key.rfind('.') + 1) : name);
  }
  return "no such key" + didYouMean(key, names) + " (see docs/boards.md or peiboard keys)";
}

// The TOML parser misreads some non-ASCII characters (it reaches a point its code
// declares unreachable); no key or value of a board needs one.
const char* const kAsciiOnly = "a board description is ASCII text";

std::string_view::iterator firstNonAscii(std::string_view text) {
  return std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// A table either names a key itself or holds more keys.
void applyTable(Board& board, const toml::table& table, const std::string& prefix, ValueOrigin origin) {
  for (const auto& [name, node] : table) {
    origin.key = prefix + std::string(name.str());
    origin.line = static_cast<int>(node.source().begin.line);
    if (const KeyRule* rule = ruleFor(origin.key)) {
      rule->apply(board, node, origin);
      board.settingOrigins[origin.key] = origin.where();
    } else if (const toml::table* inner = node.as_table()) {
      applyTable(board, *inner, origin.key + ".", origin);
    } else {
      origin.fail(noSuchKey(origin.key));
    }
  }
}

}  // namespace


Board loadBoardFile(const std::string& path) {
  // A board description is a page of text.
  constexpr uintmax_t kLargestDescription = 1 << 20;
  std::string text;
  try {
    text = readInputFile(path, kLargestDescription);
  } catch (const InputFileError& error) {
    throw BoardError(error.what());
  }
  return parseBoardText(text, path, std::filesystem::path(path).parent_path());
}

void refuseSetting(const std::string& where, const std::string& key, const std::string& problem) {
  throw BoardError(where + ": key '" + key + "': " + problem);
}

SettingOrigin settingOrigin(const Board& board, const std::string& key) {
  if (auto at = board.settingOrigins.find(key); at != board.settingOrigins.end()) {
    return {at->second, key};
  }
  // A numbered key may have been written in another base: pmic.registers.47 is
  // pmic.registers.0x2F.
  size_t dot = key.rfind('.');
  auto number = [](const std::string& digits) -> std::optional<uint64_t> {
    size_t used = 0;
    try {
      uint64_t value = std::stoull(digits, &used, 0);
      return used == digits.size() ? std::optional(value) : std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  if (std::optional<uint64_t> wanted = dot == std::string::npos ? std::nullopt : number(key.substr(dot + 1))) {
    for (const auto& [written, where] : board.settingOrigins) {
      if (written.compare(0, dot + 1, key, 0, dot + 1) == 0 && number(written.substr(dot + 1)) == wanted) {
        return {where, written};
      }
    }
  }
  return {"the board", key};
}

Board parseBoardText(std::string_view text, const std::string& source, const std::filesystem::path& folder) {
  Board board = defaultBoard();
  board.name = std::filesystem::path(source).stem().string();
  ValueOrigin origin{source, folder, "", 0};
  if (auto at = firstNonAscii(text); at != text.end()) {
    throw BoardError(source + ':' + std::to_string(std::count(text.begin(), at, '\n') + 1) + ": " + kAsciiOnly);
  }
  toml::table table;
  try {
    table = toml::parse(text, source);
  } catch (const toml::parse_error& error) {
    std::ostringstream message;
    message << source << ':' << error.source().begin.line << ": " << error.description();
    throw BoardError(message.str());
  }
  applyTable(board, table, "", origin);
  return board;
}

void applyBoardSetting(Board& board, const std::string& assignment) {
  size_t equals = assignment.find('=');
  ValueOrigin origin{"--set", std::filesystem::current_path(), assignment.substr(0, equals), 0};
  if (equals == std::string::npos || equals == 0) {
    origin.fail("expected KEY=VALUE");
  }
  const KeyRule* rule = ruleFor(origin.key);
  if (rule == nullptr) {
    origin.fail(noSuchKey(origin.key));
  }
  std::string value = assignment.substr(equals + 1);
  if (std::string_view text = value; firstNonAscii(text) != text.end()) {
    origin.fail(kAsciiOnly);
  }
  toml::table parsed;
  try {
    parsed = toml::parse("value = " + value);
  } catch (const toml::parse_error&) {
    // A bare word such as s3 or none is taken as a string.
    parsed = toml::table{{"value", value}};
  }
  rule->apply(board, *parsed.get("value"), origin);
  board.settingOrigins[origin.key] = origin.where();
}

std::vector<BoardKey> boardKeys() {
  std::vector<BoardKey> keys;
  for (const KeyRule& rule : keyRules()) {
    keys.push_back({rule.name, rule.help});
  }
  return keys;
}

}  // namespace sim
